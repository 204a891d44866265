"""Times kalo_activation's three gated activations against PyTorch's own
composition of the same operation, on the same tensors, and prints a table.

    python bench/activation.py [--threads N]

On the host target the kernels run on the CPU stand-in for the GPU, so the
figures compare the stand-in with PyTorch's CPU operators.
"""

import torch
import torch.nn.functional as F
from timing import seconds_per_call, set_threads_from_arguments

import kalo_activation

D = 11008
ROWS = [1, 32, 512, 4096]
DTYPES = {"float": torch.float32, "bfloat16": torch.bfloat16}
ACTIVATIONS = {
    "silu": lambda x, d: F.silu(x[..., :d]) * x[..., d:],
    "gelu": lambda x, d: F.gelu(x[..., :d]) * x[..., d:],
    "gelu_tanh": lambda x, d: F.gelu(x[..., :d], approximate="tanh") * x[..., d:],
}


def main():
    set_threads_from_arguments(__doc__.splitlines()[0])
    header = f"{'rows':>5}  {'dtype':<8}  {'activation':<10}  {'kalo ms':>9}  {'torch ms':>9}  {'kalo/torch':>10}"
    print(f"d = {D}, {torch.get_num_threads()} CPU threads, torch {torch.__version__}")
    print(header)
    print("-" * len(header))
    for dtype_name, dtype in DTYPES.items():
        for rows in ROWS:
            g = torch.Generator().manual_seed(rows)
            x = torch.randn(rows, 2 * D, generator=g).to(dtype)
            out = torch.empty(rows, D, dtype=dtype)
            for act_mode, torch_version in ACTIVATIONS.items():
                ours = seconds_per_call(lambda: kalo_activation.act_and_mul(out, x, act_mode))
                theirs = seconds_per_call(lambda: torch_version(x, D))
                print(f"{rows:>5}  {dtype_name:<8}  {act_mode:<10}  {ours * 1e3:>9.3f}  "
                      f"{theirs * 1e3:>9.3f}  {ours / theirs:>10.2f}")


if __name__ == "__main__":
    main()
