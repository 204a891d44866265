"""Times kalo_norm's normalisations against PyTorch doing the same with its
own operators, on the same tensors in one run, and prints a table.

    python bench/norm.py [--threads N]

The two quantising launchers have no Python function; they are timed through
the test-only module _kalo_norm_native when it is installed (a build with
-Ccmake.define.KALO_BUILD_TESTING=ON). On the host target the kernels run on
the CPU stand-in for the GPU, so the figures compare the stand-in with
PyTorch's CPU operators.
"""

import torch
import torch.nn.functional as F
from timing import seconds_per_call, set_threads_from_arguments

import kalo_norm

try:
    import _kalo_norm_native
except ImportError:
    _kalo_norm_native = None

HIDDEN = 4096
ROWS = [1, 32, 512, 4096]
DTYPES = {"float": torch.float32, "bfloat16": torch.bfloat16}
EPS = 1e-6
FP8 = torch.float8_e4m3fn
FP8_MAX = 448.0


def operations(rows, dtype):
    """Each operation as (name, ours, PyTorch's), both working on the same
    tensors."""
    g = torch.Generator().manual_seed(rows)
    x = torch.randn(rows, HIDDEN, generator=g).to(dtype)
    residual = torch.randn(rows, HIDDEN, generator=g).to(dtype)
    weight = (torch.rand(HIDDEN, generator=g) + 0.5).to(dtype)
    out = torch.empty_like(x)

    def torch_fused_add_rms_norm():
        residual.add_(x)
        x.copy_(F.rms_norm(residual, (HIDDEN,), weight, EPS))

    ops = [
        ("rms_norm",
         lambda: kalo_norm.rms_norm(out, x, weight, EPS),
         lambda: F.rms_norm(x, (HIDDEN,), weight, EPS)),
        ("fused_add_rms_norm",
         lambda: kalo_norm.fused_add_rms_norm(x, residual, weight, EPS),
         torch_fused_add_rms_norm),
    ]
    if _kalo_norm_native is None:
        return ops

    codes = torch.empty(rows, HIDDEN, dtype=FP8)
    scale = torch.tensor([0.05])

    def torch_quantise(normalised):
        codes.copy_((normalised.float() * (1.0 / scale)).clamp(-FP8_MAX, FP8_MAX).to(FP8))

    def torch_fused_add_rms_norm_static_fp8_quant():
        residual.add_(x)
        torch_quantise(F.rms_norm(residual, (HIDDEN,), weight, EPS))

    return ops + [
        ("rms_norm_static_fp8_quant",
         lambda: _kalo_norm_native.rms_norm_static_fp8_quant(codes, x, weight, scale, EPS),
         lambda: torch_quantise(F.rms_norm(x, (HIDDEN,), weight, EPS))),
        ("fused_add_rms_norm_static_fp8_quant",
         lambda: _kalo_norm_native.fused_add_rms_norm_static_fp8_quant(
             codes, x, residual, weight, scale, EPS),
         torch_fused_add_rms_norm_static_fp8_quant),
    ]


def main():
    set_threads_from_arguments(__doc__.splitlines()[0])
    header = (f"{'rows':>5}  {'dtype':<8}  {'operation':<36}  {'kalo ms':>9}  "
              f"{'torch ms':>9}  {'kalo/torch':>10}")
    print(f"hidden size {HIDDEN}, {torch.get_num_threads()} CPU threads, torch {torch.__version__}")
    if _kalo_norm_native is None:
        print("(_kalo_norm_native is not installed: the quantising launchers are left out)")
    print(header)
    print("-" * len(header))
    for dtype_name, dtype in DTYPES.items():
        for rows in ROWS:
            for name, ours, theirs in operations(rows, dtype):
                t_ours = seconds_per_call(ours)
                t_theirs = seconds_per_call(theirs)
                print(f"{rows:>5}  {dtype_name:<8}  {name:<36}  {t_ours * 1e3:>9.3f}  "
                      f"{t_theirs * 1e3:>9.3f}  {t_ours / t_theirs:>10.2f}")


if __name__ == "__main__":
    main()
