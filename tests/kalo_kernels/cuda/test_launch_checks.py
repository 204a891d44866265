"""What every entry point does around its launch: a launch the runtime
refuses raises, naming the kernel, and leaves no error behind; a call without
rows launches nothing; an error in taking the data pointers comes before the
launch is configured; the launchers' checks hold at any log level."""

import ctypes
import os

import pytest
import torch

import _kalo_norm_native as native
import host_gpu
import kalo_activation
import kalo_norm
from inputs import rows, gains

FP8 = torch.float8_e4m3fn


def norm_args(num_rows, hidden=16, dtype=torch.float32, shape=None):
    shape = shape or (num_rows, hidden)
    return rows(shape, dtype), gains(hidden, dtype)


# Each entry point: a call on fresh tensors of `shape` (last dimension 16),
# the tensors it writes, and the name of the kernel it launches for float.
def call_rms_norm(shape, dtype=torch.float32):
    x, w = rows(shape, dtype), gains(shape[-1], dtype)
    out = torch.zeros_like(x)
    return lambda: kalo_norm.rms_norm(out, x, w), [out]


def call_fused_add_rms_norm(shape, dtype=torch.float32):
    x, r, w = rows(shape, dtype), rows(shape, dtype, seed=5), gains(shape[-1], dtype)
    return lambda: kalo_norm.fused_add_rms_norm(x, r, w), [x, r]


def call_rms_norm_static_fp8_quant(shape, dtype=torch.float32):
    x, w = rows(shape, dtype), gains(shape[-1], dtype)
    out, scale = torch.zeros(shape, dtype=FP8), torch.tensor([0.5])
    return lambda: native.rms_norm_static_fp8_quant(out, x, w, scale, 1e-6), [out]


def call_fused_add_rms_norm_static_fp8_quant(shape, dtype=torch.float32):
    x, r, w = rows(shape, dtype), rows(shape, dtype, seed=5), gains(shape[-1], dtype)
    out, scale = torch.zeros(shape, dtype=FP8), torch.tensor([0.5])
    return (lambda: native.fused_add_rms_norm_static_fp8_quant(out, x, r, w, scale, 1e-6),
            [out, r])


def call_activation(function, *mode):
    def make(shape, dtype=torch.float32):
        x = rows(shape, dtype)
        out = torch.zeros(*shape[:-1], shape[-1] // 2, dtype=dtype)
        return lambda: function(out, x, *mode), [out]
    return make


ENTRY_POINTS = [
    ("rms_norm", call_rms_norm, "rms_norm_kernel<float>"),
    ("fused_add_rms_norm", call_fused_add_rms_norm, "fused_add_rms_norm_kernel<float, 8>"),
    ("rms_norm_static_fp8_quant", call_rms_norm_static_fp8_quant,
     "rms_norm_static_fp8_quant_kernel<float, c10::Float8_e4m3fn>"),
    ("fused_add_rms_norm_static_fp8_quant", call_fused_add_rms_norm_static_fp8_quant,
     "fused_add_rms_norm_static_fp8_quant_kernel<float, 8, c10::Float8_e4m3fn>"),
    ("silu_and_mul", call_activation(kalo_activation.silu_and_mul),
     "act_and_mul_kernel<float, silu_kernel<float>, true>"),
    ("gelu_and_mul", call_activation(kalo_activation.gelu_and_mul),
     "act_and_mul_kernel<float, gelu_kernel<float>, true>"),
    ("act_and_mul(gelu_tanh)", call_activation(kalo_activation.act_and_mul, "gelu_tanh"),
     "act_and_mul_kernel<float, gelu_tanh_kernel<float>, true>"),
]
IDS = [e[0] for e in ENTRY_POINTS]


@pytest.mark.parametrize("name, make, kernel", ENTRY_POINTS, ids=IDS)
def test_a_refused_launch_raises_naming_the_kernel_and_leaves_no_error(name, make, kernel, launches):
    call, written = make((4, 16))
    before = [t.clone() for t in written]
    with host_gpu.refusing(kernel):
        with pytest.raises(RuntimeError) as error:
            call()
    assert (f"the launch of {kernel} failed: no kernel image is available for execution "
            "on the device (error 209)") in str(error.value)
    assert [(l.kernel, l.status) for l in launches()] == [(kernel, "refused")]
    assert host_gpu.last_error() == 0
    for t, b in zip(written, before):
        assert torch.equal(t.view(torch.uint8), b.view(torch.uint8))
    # The next call is not blamed for the refused one.
    call()
    assert [l.status for l in launches()] == ["refused", "ran"]


def test_a_refusal_names_only_its_kernel(launches):
    call, _ = call_rms_norm((4, 16), torch.bfloat16)
    with host_gpu.refusing("rms_norm_kernel<float>"):
        call()
    assert [(l.kernel, l.status) for l in launches()] == [("rms_norm_kernel<c10::BFloat16>", "ran")]


@pytest.mark.parametrize("shape", [(0, 16), (3, 0, 16), (0, 5, 16)], ids=str)
@pytest.mark.parametrize("name, make, kernel", ENTRY_POINTS, ids=IDS)
def test_no_rows_launch_nothing_and_leave_no_error(name, make, kernel, shape, launches):
    call, _ = make(shape)
    assert call() is None
    assert launches() == [] and host_gpu.last_error() == 0


# Tensors of the wrong element type for the typed data access: PyTorch's error,
# and no configuration pushed for a launch that never comes.
TYPED_ACCESS_ERRORS = [
    ("rms_norm output", lambda: kalo_norm.rms_norm(
        torch.empty(2, 8, dtype=torch.float16), torch.ones(2, 8), torch.ones(8))),
    ("rms_norm weight", lambda: kalo_norm.rms_norm(
        torch.empty(2, 8), torch.ones(2, 8), torch.ones(8, dtype=torch.bfloat16))),
    ("fp8 scale", lambda: native.rms_norm_static_fp8_quant(
        torch.empty(2, 8, dtype=FP8), torch.ones(2, 8), torch.ones(8),
        torch.ones(1, dtype=torch.float16), 1e-6)),
    ("fused fp8 scale", lambda: native.fused_add_rms_norm_static_fp8_quant(
        torch.empty(2, 8, dtype=FP8), torch.ones(2, 8), torch.ones(2, 8), torch.ones(8),
        torch.ones(1, dtype=torch.float64), 1e-6)),
    ("activation out", lambda: kalo_activation.silu_and_mul(
        torch.empty(2, 4, dtype=torch.bfloat16), torch.ones(2, 8))),
]


@pytest.mark.parametrize("case, call", TYPED_ACCESS_ERRORS, ids=[c[0] for c in TYPED_ACCESS_ERRORS])
def test_pointers_are_taken_before_the_launch_is_configured(case, call, launches):
    with pytest.raises(RuntimeError, match="expected scalar type"):
        call()
    assert not host_gpu.configuration_pending()
    assert launches() == []


# --- refusals at any log level ----------------------------------------------

@pytest.fixture
def log_level():
    """Sets c10's log level (FLAGS_caffe2_log_level) for the test."""
    lib = ctypes.CDLL(os.path.join(os.path.dirname(torch.__file__), "lib", "libc10.so"))
    flag = ctypes.c_int.in_dll(lib, "FLAGS_caffe2_log_level")
    saved = flag.value

    def set_level(level):
        flag.value = level
    yield set_level
    flag.value = saved


@pytest.mark.parametrize("level", [0, 3, 4, 100])
def test_checks_refuse_at_every_log_level(level, log_level, launches):
    log_level(level)
    # A non-contiguous output.
    out = torch.zeros(8, 4).t()
    with pytest.raises(RuntimeError, match=r"Check failed: output\.is_contiguous\(\) "):
        kalo_norm.rms_norm(out, torch.ones(4, 8), torch.ones(8))
    assert torch.equal(out, torch.zeros(4, 8))
    # An expanded residual, which the kernel would write past.
    base = torch.zeros(64)
    residual = base[:8].view(1, 8).expand(4, 8)
    with pytest.raises(RuntimeError, match=r"Check failed: residual\.is_contiguous\(\) "):
        kalo_norm.fused_add_rms_norm(torch.ones(4, 8), residual, torch.ones(8))
    assert torch.equal(base, torch.zeros(64))
    assert launches() == []


def test_a_failed_check_is_a_fatal_record_in_the_log(capfd):
    with pytest.raises(RuntimeError):
        kalo_norm.rms_norm(torch.zeros(8, 4).t(), torch.ones(4, 8), torch.ones(8))
    logged = capfd.readouterr().err
    assert "[F" in logged and "Check failed: output.is_contiguous() " in logged
