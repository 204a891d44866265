"""The gpu build's modules on a machine without a GPU: they import (their
device images register at load), bind what the host build binds, and refuse
bad calls on the host, before anything would reach a GPU. CPU tensors get as
far as the launchers' device check, which refuses them by name; tensors on
the meta device stand in where a refusal must come before it.

Runs in the gpu venv only (scripts/gpu_check.sh); skipped elsewhere."""

import importlib
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest
import torch

if torch.version.cuda is None:
    pytest.skip("needs the gpu build (CUDA PyTorch, scripts/gpu_build.sh)",
                allow_module_level=True)

ROOT = Path(__file__).resolve().parents[2]

# The modules that CMakeLists.txt builds: every one of them must import.
MODULES = re.findall(r"^kalo_add_module\((\w+)", (ROOT / "CMakeLists.txt").read_text(), re.M)

# Python functions: keyword names, defaults, docstring.
API = {
    "kalo_norm": {
        "rms_norm": (["output", "input", "weight", "eps"], {"eps": "1e-06"},
                     "RMS Norm (kalo CUDA kernel)"),
        "fused_add_rms_norm": (["input", "residual", "weight", "epsilon"],
                               {"epsilon": "1e-06"},
                               "Fused Add + RMS Norm (kalo CUDA kernel)"),
    },
    "kalo_activation": {
        "silu_and_mul": (["out", "input"], {}, "SiLU and Mul"),
        "gelu_and_mul": (["out", "input"], {}, "GELU and Mul"),
        "act_and_mul": (["out", "input", "act_mode"], {}, "Activation and Mul"),
    },
}

# What each module exports (strong symbols), as nm -C names them.
NATIVE = {
    "kalo_norm": {
        "PyInit_kalo_norm",
        "kalo::kernel::cuda::rms_norm(at::Tensor, at::Tensor, at::Tensor, double)",
        "kalo::kernel::cuda::fused_add_rms_norm(at::Tensor&, at::Tensor&, at::Tensor&, double)",
        "kalo::kernel::cuda::rms_norm_static_fp8_quant(at::Tensor&, at::Tensor&, at::Tensor&, "
        "at::Tensor&, double)",
        "kalo::kernel::cuda::fused_add_rms_norm_static_fp8_quant(at::Tensor&, at::Tensor&, "
        "at::Tensor&, at::Tensor&, at::Tensor&, double)",
    },
    "kalo_activation": {
        "PyInit_kalo_activation",
        "kalo::kernel::cuda::act_and_mul(at::Tensor, at::Tensor, std::string const&)",
    },
}

DEVICE_ERROR = "input is on cpu, but the kernels run on CUDA devices, so it cannot be used"


def public(module):
    return sorted(n for n in dir(module) if not n.startswith("_"))


def signature(doc):
    """Parameter names and defaults from pybind11's first docstring line."""
    first = doc.splitlines()[0]
    params = first[first.index("(") + 1:first.rindex(") ->")]
    names, defaults = [], {}
    for p in params.split(", "):
        name, _, rest = p.partition(": ")
        names.append(name)
        if " = " in rest:
            defaults[name] = rest.split(" = ")[1]
    return names, defaults


def test_every_built_module_is_the_gpu_build():
    assert "kalo_norm" in MODULES
    for name in MODULES:
        module = importlib.import_module(name)
        image = Path(module.__file__).read_bytes()
        # Registration of the device image at load, by code nvcc generated,
        # against the CUDA runtime; nothing of the CPU stand-in.
        assert b"__cudaRegisterFatBinary" in image, name
        assert b"libcudart.so" in image, name
        assert b"libhost_gpu.so" not in image, name


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
@pytest.mark.parametrize("module_name", MODULES)
def test_exported_native_functions(module_name):
    module = importlib.import_module(module_name)
    listing = subprocess.run(["nm", "-DC", "--defined-only", module.__file__],
                             capture_output=True, text=True, check=True).stdout
    exported = {line.split(" ", 2)[2] for line in listing.splitlines()
                if line.split(" ")[1:2] == ["T"]}
    string = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"
    assert {name.replace(string, "std::string") for name in exported} == NATIVE[module_name]


@pytest.mark.parametrize("module_name", MODULES)
def test_functions_keywords_and_docstrings(module_name):
    module = importlib.import_module(module_name)
    assert module.__doc__ is None
    expected = API[module_name]
    assert set(public(module)) == set(expected)
    for fn in public(module):
        names, defaults, text = expected[fn]
        doc = getattr(module, fn).__doc__
        assert signature(doc) == (names, defaults), fn
        assert doc.split("\n\n", 1)[1].strip() == text, fn


def _host_python():
    python = Path(os.environ.get("KALO_HOST_PYTHON", ROOT / ".venv" / "bin" / "python"))
    return python if python.exists() else None


@pytest.mark.parametrize("module_name", MODULES)
def test_same_functions_and_docstrings_as_the_host_build(module_name):
    python = _host_python()
    if python is None:
        pytest.skip("no host venv (.venv or KALO_HOST_PYTHON)")
    probe = subprocess.run(
        [str(python), "-c",
         f"import json, {module_name} as m; print(json.dumps({{n: getattr(m, n).__doc__ "
         f"for n in dir(m) if not n.startswith('_')}}))"],
        capture_output=True, text=True, cwd="/")
    if probe.returncode != 0:
        pytest.skip(f"the host build of {module_name} is not installed in {python}")
    host = json.loads(probe.stdout)
    module = importlib.import_module(module_name)
    assert {n: getattr(module, n).__doc__ for n in public(module)} == host


# ------------------------------------------------------------ kalo_norm

def cpu(*shape, dtype=torch.float32):
    return torch.empty(*shape, dtype=dtype)


def meta(*shape):
    return torch.empty(*shape, device="meta")


def transposed(rows, cols, dtype=torch.float32):
    """A (rows, cols) view that is not contiguous."""
    return torch.empty(cols, rows, dtype=dtype).t()


# (case, call, text the RuntimeError holds or None for no error, text it must not hold)
RMS_NORM_CASES = [
    ("output not contiguous", lambda: (transposed(4, 8), cpu(4, 8), cpu(8)),
     "Check failed: output.is_contiguous() ", None),
    ("output checked before weight", lambda: (transposed(4, 8), cpu(4, 8), cpu(16)[::2]),
     "Check failed: output.is_contiguous() ", "weight"),
    ("weight not contiguous", lambda: (cpu(4, 8), cpu(4, 8), cpu(16)[::2]),
     "Check failed: weight.is_contiguous() ", None),
    ("2-D input with last stride 2", lambda: (cpu(4, 8), cpu(4, 16)[:, ::2], cpu(8)),
     "Check failed: input.stride(-1) == 1 ", None),
    # A 3-D non-contiguous input is replaced by a contiguous copy first, so
    # its last stride is not refused: the call gets as far as the device check.
    ("3-D input with last stride 2 is copied", lambda: (cpu(2, 3, 8), cpu(2, 3, 16)[..., ::2], cpu(8)),
     "rms_norm: " + DEVICE_ERROR, "Check failed"),
    ("output too small", lambda: (cpu(1, 8), cpu(4, 8), cpu(8)),
     "rms_norm: output holds 8 elements, fewer than the 32 the kernel addresses", None),
    ("weight too small", lambda: (cpu(4, 8), cpu(4, 8), cpu(4)),
     "rms_norm: weight holds 4 elements, fewer than the 8 the kernel addresses", None),
    ("output on another device", lambda: (meta(4, 8), cpu(4, 8), cpu(8)),
     "rms_norm: output is on meta but input is on cpu", None),
    ("weight on another device", lambda: (cpu(4, 8), cpu(4, 8), meta(8)),
     "rms_norm: weight is on meta but input is on cpu", None),
    ("row too long for 32-bit columns", lambda: (meta(1, 2**31), meta(1, 2**31), meta(2**31)),
     "rms_norm: rows of 2147483648 elements are longer than the",
     None),
    ("too many rows for a grid", lambda: (meta(2**31, 1), meta(2**31, 1), meta(1)),
     "rms_norm: 2147483648 rows are more than the 2147483647 a launch can hold", None),
    ("host memory is refused by the device check", lambda: (cpu(4, 8), cpu(4, 8), cpu(8)),
     "rms_norm: " + DEVICE_ERROR, "CUDAGuardImpl"),
    # The element-type dispatch comes after the device check.
    ("double in host memory: device check, not dispatch",
     lambda: (cpu(4, 8, dtype=torch.float64), cpu(4, 8, dtype=torch.float64),
              cpu(8, dtype=torch.float64)),
     "rms_norm: " + DEVICE_ERROR, "not implemented"),
    ("rows of no elements return before the device check", lambda: (cpu(4, 0), cpu(4, 0), cpu(0)),
     None, None),
]


@pytest.mark.parametrize("case,make,text,absent", RMS_NORM_CASES,
                         ids=[c[0] for c in RMS_NORM_CASES])
def test_rms_norm_refusals(case, make, text, absent):
    import kalo_norm
    output, input, weight = make()
    if text is None:
        assert kalo_norm.rms_norm(output, input, weight) is None
        return
    with pytest.raises(RuntimeError) as err:
        kalo_norm.rms_norm(output=output, input=input, weight=weight, eps=1e-6)
    assert text in str(err.value)
    if absent:
        assert absent not in str(err.value)


FUSED_CASES = [
    ("weight type checked first", (torch.float32, torch.float64, torch.float16, True, True),
     "Check failed: weight.scalar_type() == input.scalar_type() "),
    ("residual type", (torch.float32, torch.float64, torch.float32, True, True),
     "Check failed: input.scalar_type() == residual.scalar_type() "),
    ("residual not contiguous", (torch.float32, torch.float32, torch.float32, False, False),
     "Check failed: residual.is_contiguous() "),
    ("weight not contiguous", (torch.float32, torch.float32, torch.float32, True, False),
     "Check failed: weight.is_contiguous() "),
    ("double in host memory: device check, not dispatch",
     (torch.float64, torch.float64, torch.float64, True, True),
     "fused_add_rms_norm: " + DEVICE_ERROR),
    ("host memory is refused by the device check",
     (torch.float16, torch.float16, torch.float16, True, True),
     "fused_add_rms_norm: " + DEVICE_ERROR),
]


@pytest.mark.parametrize("case,layout,text", FUSED_CASES, ids=[c[0] for c in FUSED_CASES])
def test_fused_add_rms_norm_refusals(case, layout, text):
    import kalo_norm
    input_type, residual_type, weight_type, residual_dense, weight_dense = layout
    input = cpu(4, 8, dtype=input_type)
    residual = cpu(4, 8, dtype=residual_type) if residual_dense else transposed(4, 8, residual_type)
    weight = cpu(8, dtype=weight_type) if weight_dense else cpu(16, dtype=weight_type)[::2]
    with pytest.raises(RuntimeError) as err:
        kalo_norm.fused_add_rms_norm(input=input, residual=residual, weight=weight,
                                     epsilon=1e-6)
    assert text in str(err.value)
    assert "not implemented" not in str(err.value)


# ------------------------------------------------------- kalo_activation

@pytest.fixture
def kalo_activation():
    return importlib.import_module("kalo_activation")


@pytest.mark.parametrize("mode", ["SILU", "silu ", "", "gelu-tanh"])
def test_unsupported_mode_comes_before_any_tensor_use(kalo_activation, mode):
    # Tensors that every later step would refuse: meta, double, mismatched.
    with pytest.raises(RuntimeError) as err:
        kalo_activation.act_and_mul(out=meta(3, 5), input=cpu(4, 8, dtype=torch.float64),
                                    act_mode=mode)
    assert str(err.value).startswith(
        f"Unsupported act mode: {mode}, only support silu, gelu, gelu_tanh, gelu_pytorch_tanh")


ACTIVATION_CALLS = [
    ("silu_and_mul", ()), ("gelu_and_mul", ()),
    ("act_and_mul", ("silu",)), ("act_and_mul", ("gelu",)),
    ("act_and_mul", ("gelu_tanh",)), ("act_and_mul", ("gelu_pytorch_tanh",)),
]


LAUNCHER_OF = {"silu_and_mul": "silu_and_mul", "gelu_and_mul": "gelu_and_mul",
               "silu": "silu_and_mul", "gelu": "gelu_and_mul",
               "gelu_tanh": "gelu_tanh_and_mul", "gelu_pytorch_tanh": "gelu_tanh_and_mul"}


@pytest.mark.parametrize("fn,mode", ACTIVATION_CALLS, ids=[f"{f}{m}" for f, m in ACTIVATION_CALLS])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_activation_in_host_memory_is_refused_by_the_device_check(kalo_activation, fn, mode, dtype):
    # Double included: the device check comes before the element-type dispatch.
    with pytest.raises(RuntimeError) as err:
        getattr(kalo_activation, fn)(cpu(4, 8, dtype=dtype), cpu(4, 16, dtype=dtype), *mode)
    launcher = LAUNCHER_OF[mode[0] if mode else fn]
    assert f"{launcher}: {DEVICE_ERROR}" in str(err.value)
    assert "CUDAGuardImpl" not in str(err.value)


@pytest.mark.parametrize("fn,mode", ACTIVATION_CALLS, ids=[f"{f}{m}" for f, m in ACTIVATION_CALLS])
def test_activation_without_rows_returns_before_the_device_check(kalo_activation, fn, mode):
    # No rows: nothing touches the device, whatever the element type.
    out, input = cpu(0, 4, dtype=torch.float64), cpu(0, 8, dtype=torch.float64)
    assert getattr(kalo_activation, fn)(out, input, *mode) is None
