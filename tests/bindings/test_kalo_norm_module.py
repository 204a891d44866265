"""The Python face of kalo_norm: its functions, keywords, defaults and
docstrings."""

import re
import shutil
import subprocess

import pytest
import torch

import kalo_norm
import reference as ref


def test_module_holds_exactly_the_two_functions_and_no_docstring():
    public = {name for name in dir(kalo_norm) if not name.startswith("_")}
    assert public == {"rms_norm", "fused_add_rms_norm"}
    assert kalo_norm.__doc__ is None


# pybind11 writes the float parameter's type in its own way; the names, the
# order and the defaults are what callers rely on.
@pytest.mark.parametrize("name, signature, docstring", [
    ("rms_norm",
     r"rms_norm\(output: torch\.Tensor, input: torch\.Tensor, weight: torch\.Tensor, "
     r"eps: [^=,]+ = 1e-06\) -> None",
     "RMS Norm (kalo CUDA kernel)"),
    ("fused_add_rms_norm",
     r"fused_add_rms_norm\(input: torch\.Tensor, residual: torch\.Tensor, "
     r"weight: torch\.Tensor, epsilon: [^=,]+ = 1e-06\) -> None",
     "Fused Add + RMS Norm (kalo CUDA kernel)"),
])
def test_signature_and_docstring(name, signature, docstring):
    doc = getattr(kalo_norm, name).__doc__
    assert re.fullmatch(signature, doc.splitlines()[0])
    assert doc.strip().splitlines()[-1] == docstring


def _fused_args():
    g = torch.Generator().manual_seed(0)
    return (torch.randn(3, 16, generator=g) * 1e-3, torch.randn(3, 16, generator=g) * 1e-3,
            torch.rand(16, generator=g) + 0.5)


@pytest.mark.parametrize("call, eps", [
    (lambda x, r, w: kalo_norm.fused_add_rms_norm(x, r, w), 1e-6),
    (lambda x, r, w: kalo_norm.fused_add_rms_norm(x, r, w, 0.25), 0.25),
    (lambda x, r, w: kalo_norm.fused_add_rms_norm(input=x, residual=r, weight=w, epsilon=0.25), 0.25),
], ids=["default", "positional", "keywords"])
def test_fused_epsilon_default_and_keyword(call, eps):
    # Rows of about 1e-3, so that epsilon decides the result.
    x, r, w = _fused_args()
    expected_x, expected_r = ref.fused_add_rms_norm(x, r, w, eps, vector=True)
    assert call(x, r, w) is None
    ref.assert_bitwise_equal(x, expected_x)
    ref.assert_bitwise_equal(r, expected_r)


def test_fused_rejects_the_eps_keyword(launches):
    x, r, w = _fused_args()
    with pytest.raises(TypeError):
        kalo_norm.fused_add_rms_norm(x, r, w, eps=1e-5)
    assert launches() == []


@pytest.mark.parametrize("call", [
    lambda: kalo_norm.rms_norm(torch.empty(2, 8), [[1.0] * 8] * 2, torch.ones(8)),
    lambda: kalo_norm.fused_add_rms_norm(torch.ones(2, 8), torch.ones(2, 8), 1.0),
    lambda: kalo_norm.fused_add_rms_norm(torch.ones(2, 8), torch.ones(2, 8), torch.ones(8), "x"),
], ids=["rms_norm list input", "fused float weight", "fused str epsilon"])
def test_arguments_that_do_not_convert_are_rejected_before_any_launch(call, launches):
    with pytest.raises(TypeError):
        call()
    assert launches() == []


def test_all_kernel_instances_are_registered_at_load():
    import host_gpu
    names = host_gpu.kernels("kalo_norm")
    assert host_gpu.images("kalo_norm") == 1
    assert len(names) == len(set(names)) == 18
    types = ["float", "c10::Half", "c10::BFloat16"]
    fp8 = "c10::Float8_e4m3fn"
    assert set(names) == (
        {f"rms_norm_kernel<{t}>" for t in types}
        | {f"fused_add_rms_norm_kernel<{t}, {w}>" for t in types for w in (8, 0)}
        | {f"rms_norm_static_fp8_quant_kernel<{t}, {fp8}>" for t in types}
        | {f"fused_add_rms_norm_static_fp8_quant_kernel<{t}, {w}, {fp8}>"
           for t in types for w in (8, 0)})


def test_the_four_launchers_are_exported_and_no_kernel_is():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-DC", "--defined-only", kalo_norm.__file__],
                             capture_output=True, text=True, check=True).stdout
    exported = {line.split(" ", 2)[2] for line in listing.splitlines() if " T " in line}
    assert {
        "kalo::kernel::cuda::rms_norm(at::Tensor, at::Tensor, at::Tensor, double)",
        "kalo::kernel::cuda::fused_add_rms_norm(at::Tensor&, at::Tensor&, at::Tensor&, double)",
        "kalo::kernel::cuda::rms_norm_static_fp8_quant"
        "(at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&, double)",
        "kalo::kernel::cuda::fused_add_rms_norm_static_fp8_quant"
        "(at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&, double)",
    } <= exported
    assert not [line for line in listing.splitlines() if "_kernel" in line]

