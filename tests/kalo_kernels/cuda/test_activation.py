"""kalo_activation.act_and_mul: the mode table, the launchers' geometry and
refusals, and the kernel's results bit for bit against the reference on both
of its memory paths."""

import re

import numpy as np
import pytest
import torch

import kalo_activation as ka
import reference as ref
from inputs import DTYPES, TYPE_NAMES, misaligned, rows

MODES = ["silu", "gelu", "gelu_tanh"]
KERNEL_OF_MODE = {"silu": "silu_kernel", "gelu": "gelu_kernel",
                  "gelu_tanh": "gelu_tanh_kernel",
                  "gelu_pytorch_tanh": "gelu_tanh_kernel"}


def placed(values, offset):
    """A copy of `values` whose data starts `offset` elements past a 16-byte
    boundary."""
    size = values.element_size()
    buffer = torch.empty(values.numel() + 32 // size, dtype=values.dtype)
    start = (-buffer.data_ptr() % 16) // size + offset
    view = buffer[start:start + values.numel()].view(values.shape)
    view.copy_(values)
    return view


def gated(act_mode, x, y, dtype=torch.float32):
    """The kernel's result for one row [x..., y...]."""
    inp = torch.tensor([list(x) + list(y)], dtype=torch.float32).to(dtype)
    out = torch.empty(1, len(x), dtype=dtype)
    ka.act_and_mul(out, inp, act_mode)
    return out[0]


# --- results ----------------------------------------------------------------

@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("act_mode", MODES)
@pytest.mark.parametrize("shape", [(1, 2), (7, 24), (3, 2048), (2, 4096),
                                   (2, 3, 200), (16,)])
def test_matches_reference_bit_for_bit(dtype, act_mode, shape, launches):
    x = rows(shape, dtype)
    out = torch.empty(*shape[:-1], shape[-1] // 2, dtype=dtype)
    assert ka.act_and_mul(out, x, act_mode) is None
    ref.assert_bitwise_equal(out, ref.act_and_mul(x, act_mode))
    (launch,) = launches()
    d, num_rows = shape[-1] // 2, x.numel() // shape[-1]
    assert (launch.status, launch.grid, launch.block, launch.shared_mem) == (
        "ran", (num_rows, 1, 1), (min(d, 1024), 1, 1), 0)
    name = TYPE_NAMES[dtype]
    assert launch.kernel == f"act_and_mul_kernel<{name}, {KERNEL_OF_MODE[act_mode]}<{name}>, true>"


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("act_mode", MODES)
def test_special_values_follow_ieee_arithmetic(dtype, act_mode):
    inf, nan = np.inf, np.nan
    x = [inf, -inf, nan, 1.0, inf, 1e30, -1e30, 0.0, -0.0]
    y = [1.0, 1.0, 1.0, nan, 0.0, 1.0, 1.0, 1.0, 1.0]
    out = gated(act_mode, x, y, dtype)
    v = torch.tensor([x + y]).to(dtype)
    ref.assert_bitwise_equal(out.nan_to_num(7.0), ref.act_and_mul(v, act_mode)[0].nan_to_num(7.0))
    assert out[:5].isnan().tolist() == [False, True, True, True, True]
    assert out[0].item() == inf


def test_float_results_agree_with_float64_formulas():
    # The activations written from their definitions in double precision: a
    # check of the formulas and constants, independent of the order of
    # operations that the bit-for-bit reference follows.
    v = np.linspace(-6, 6, 1201)
    t = torch.from_numpy(v)
    expected = {
        "silu": torch.nn.functional.silu(t),
        "gelu": torch.nn.functional.gelu(t),
        "gelu_tanh": torch.nn.functional.gelu(t, approximate="tanh"),
    }
    for act_mode, e in expected.items():
        out = gated(act_mode, v, np.ones_like(v))
        np.testing.assert_allclose(out.numpy(), e.numpy(), rtol=2e-6, atol=2e-7,
                                   err_msg=act_mode)


@pytest.mark.parametrize("act_mode, at_one, at_minus_one", [
    ("silu", 0.731059, -0.268941),
    ("gelu", 0.841345, -0.158655),
    ("gelu_tanh", 0.841192, -0.158808),
])
def test_float_values_at_landmarks(act_mode, at_one, at_minus_one):
    out = gated(act_mode, [1.0, -1.0, 0.0, 20.0, -20.0], [1.0] * 5).tolist()
    assert [float(f"{v:.6g}") for v in out[:2]] == [at_one, at_minus_one]
    assert out[2] == 0.0 and out[3] == 20.0
    if act_mode == "silu":
        assert out[4] == pytest.approx(-4.12e-8, rel=1e-3)
    else:
        assert out[4] == 0.0 and np.signbit(out[4])


@pytest.mark.parametrize("dtype, x, y, twice, once", [
    # activation 0.7346846 -> half 0.73486328125; times 3 -> 2.205078125
    (torch.float16, 1.00390625, 3.0, 2.205078125, 2.203125),
    # activation 0.50938404 -> bfloat16 0.5078125; times 3 -> 1.5234375
    (torch.bfloat16, 0.75, 3.0, 1.5234375, 1.53125),
])
def test_half_and_bfloat16_round_the_activation_and_then_the_product(dtype, x, y, twice, once):
    a = ref.silu(np.float32(x))
    rounded_once = torch.tensor(float(a) * y, dtype=torch.float32).to(dtype).item()
    assert rounded_once == once
    out = gated("silu", [x, x], [y, 1.0], dtype)
    assert out[0].item() == twice
    assert out[1].item() == torch.tensor(float(a)).to(dtype).item()


# --- the two memory paths -----------------------------------------------------

# A block's path shows only in its loads. The stand-in, like the GPU, faults
# a 16-byte read-only load from an address that is not 16-byte aligned, so a
# misaligned placement that ran took the scalar path. The aligned placement
# takes the vector path exactly when d is a multiple of the 16-byte slot
# (4 floats, 8 halves); the table names the cases, whose results are the same.
PLACEMENTS = {"aligned": (0, 0), "input one element in": (1, 0),
              "out one element in": (0, 1)}


@pytest.mark.parametrize("dtype, d, aligned_path", [
    (torch.float32, 12, "vector"),
    (torch.float16, 12, "scalar"),   # y lies 24 bytes after x
    (torch.float32, 3, "scalar"),    # d below the slot
    (torch.float16, 7, "scalar"),
    (torch.bfloat16, 16, "vector"),
    (torch.float16, 1024, "vector"),  # 128 slots, 1024 threads
    (torch.float32, 8192, "vector"),  # two slots a thread
    (torch.bfloat16, 1500, "scalar"),  # strided elements
])
@pytest.mark.parametrize("act_mode", MODES)
def test_vector_and_scalar_paths_give_the_same_bits(dtype, d, aligned_path, act_mode, launches):
    x = rows((5, 2 * d), dtype)
    assert (aligned_path == "vector") == (d % (16 // x.element_size()) == 0)
    expected = ref.act_and_mul(x, act_mode)
    for input_offset, out_offset in PLACEMENTS.values():
        out = placed(torch.zeros(5, d, dtype=dtype), out_offset)
        ka.act_and_mul(out, placed(x, input_offset), act_mode)
        ref.assert_bitwise_equal(out, expected)
    assert [(l.status, l.message) for l in launches()] == [("ran", "")] * len(PLACEMENTS)


# --- modes ------------------------------------------------------------------

@pytest.mark.parametrize("act_mode", ["silu", "gelu", "gelu_tanh", "gelu_pytorch_tanh"])
def test_each_mode_launches_its_activation(act_mode, launches):
    x = rows((3, 16), torch.float32)
    out = torch.empty(3, 8)
    ka.act_and_mul(out, x, act_mode)
    assert launches()[0].kernel == f"act_and_mul_kernel<float, {KERNEL_OF_MODE[act_mode]}<float>, true>"


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_gelu_pytorch_tanh_is_gelu_tanh(dtype):
    x = rows((4, 64), dtype)
    results = {}
    for act_mode in ["gelu_tanh", "gelu_pytorch_tanh"]:
        results[act_mode] = torch.empty(4, 32, dtype=dtype)
        ka.act_and_mul(results[act_mode], x, act_mode)
    ref.assert_bitwise_equal(results["gelu_pytorch_tanh"], results["gelu_tanh"])


def _unusable():
    """Tensors that would fail every later step: not contiguous, odd, Double,
    on a device the stand-in cannot address."""
    return torch.empty(8, 3, device="meta").t(), torch.empty(2, 7, dtype=torch.float64, device="meta")


@pytest.mark.parametrize("act_mode", ["SILU", "Gelu", "silu ", " gelu", "", "gelu-tanh",
                                      "tanh", "gélu"])
def test_unknown_mode_is_refused_first_and_repeated_as_passed(act_mode, launches):
    out, x = _unusable()
    message = ("Unsupported act mode: " + act_mode +
               ", only support silu, gelu, gelu_tanh, gelu_pytorch_tanh")
    with pytest.raises(RuntimeError, match=re.escape(message)):
        ka.act_and_mul(out, x, act_mode)
    assert launches() == []


def test_mode_with_a_nul_is_refused_not_cut_short(launches):
    # PyTorch's translation of the error ends its text at the NUL.
    with pytest.raises(RuntimeError, match="Unsupported act mode: gelu_tanh"):
        ka.act_and_mul(torch.empty(2, 4), torch.ones(2, 8), "gelu_tanh\0")
    assert launches() == []


# --- calls without work -----------------------------------------------------

@pytest.mark.parametrize("x", [
    torch.empty(0, 8, dtype=torch.float64),
    torch.empty(0, 8, dtype=torch.int32),
    torch.empty(2, 0, 8, dtype=torch.float16),
    torch.empty(0, 8, device="meta"),
    torch.empty(16, 0).t(),          # not contiguous, and no rows
    torch.empty(0, 7),               # odd, and no rows
    torch.empty(4, 0),               # last dimension 0: no division by it
    torch.empty(0),
    misaligned(torch.ones(2, 8))[:0],
], ids=["double", "int32", "3-d half", "meta", "transposed", "odd", "zero columns", "1-d",
        "cut from a misaligned buffer"])
@pytest.mark.parametrize("act_mode", ["silu", "gelu", "gelu_tanh"])
def test_no_rows_return_at_once_whatever_the_tensors(x, act_mode, launches):
    out = torch.full((3,), 5.0)
    assert ka.act_and_mul(out, x, act_mode) is None
    assert launches() == [] and torch.equal(out, torch.full((3,), 5.0))


# --- refused calls ----------------------------------------------------------

@pytest.mark.parametrize("act_mode", MODES)
def test_double_input_names_the_dispatch_and_the_type(act_mode, launches):
    x = torch.ones(2, 8, dtype=torch.float64)
    out = torch.zeros(2, 4, dtype=torch.float64)
    with pytest.raises(RuntimeError, match="\"act_and_mul_kernel\" not implemented for 'Double'"):
        ka.act_and_mul(out, x, act_mode)
    assert launches() == [] and not out.any()


@pytest.mark.parametrize("out_dtype, in_dtype", [(torch.float16, torch.float32),
                                                 (torch.float32, torch.bfloat16)])
def test_element_type_mismatch_is_pytorchs_error(out_dtype, in_dtype, launches):
    out = torch.zeros(2, 4, dtype=out_dtype)
    with pytest.raises(RuntimeError, match="expected scalar type"):
        ka.act_and_mul(out, torch.ones(2, 8, dtype=in_dtype), "silu")
    assert launches() == [] and not out.any()


def test_zero_dimensional_input_is_pytorchs_dimension_error(launches):
    with pytest.raises(IndexError):
        ka.act_and_mul(torch.empty(1), torch.tensor(1.0), "silu")
    assert launches() == []


def _meta(*shapes):
    return tuple(torch.empty(s, device="meta") for s in shapes)


REFUSALS = [
    ("input transposed", lambda: (torch.zeros(4, 4), torch.ones(8, 4).t()),
     r"input is not contiguous \(sizes \[4, 8\], strides \[1, 4\]\)"),
    ("input expanded", lambda: (torch.zeros(4, 4), torch.ones(1, 8).expand(4, 8)),
     r"input is not contiguous \(sizes \[4, 8\], strides \[0, 1\]\)"),
    ("input a column slice", lambda: (torch.zeros(4, 4), torch.ones(4, 16)[:, :8]),
     "input is not contiguous"),
    ("out transposed", lambda: (torch.zeros(4, 4).t(), torch.ones(4, 8)),
     r"out is not contiguous \(sizes \[4, 4\], strides \[1, 4\]\)"),
    ("out expanded", lambda: (torch.zeros(1, 4).expand(4, 4), torch.ones(4, 8)),
     "out is not contiguous"),
    ("out too small", lambda: (torch.zeros(3, 3), torch.ones(3, 8)),
     "out holds 9 elements, fewer than the 12 the kernel writes"),
    ("out on another device", lambda: (torch.empty(3, 4, device="meta"), torch.ones(3, 8)),
     "out is on meta but input is on cpu"),
    ("input on another device", lambda: (torch.zeros(3, 4), torch.empty(3, 8, device="meta")),
     "out is on cpu but input is on meta"),
    ("both on a device the stand-in cannot address", lambda: _meta((3, 4), (3, 8)),
     "cannot be used"),
    ("odd last dimension", lambda: (torch.zeros(3, 3), torch.ones(3, 7)),
     "the last dimension of input is 7, an odd length"),
    ("last dimension 1", lambda: (torch.zeros(3, 1), torch.ones(3, 1)),
     "the last dimension of input is 1, an odd length"),
    ("half a row beyond 32 bits", lambda: _meta((1, 2**31), (1, 2**32)),
     "rows of 4294967296 elements are longer than the 4294967294"),
    ("more rows than a launch holds", lambda: _meta((2**31, 1), (2**31, 2)),
     "2147483648 rows are more than the 2147483647"),
    ("input misaligned", lambda: (torch.zeros(3, 4), misaligned(torch.ones(3, 8))),
     "input starts at 0x[0-9a-f]+, not a multiple of its element size of 4 bytes"),
    ("out misaligned", lambda: (misaligned(torch.zeros(3, 4)), torch.ones(3, 8)),
     "out starts at 0x[0-9a-f]+, not a multiple of its element size of 4 bytes"),
    ("bfloat16 input misaligned",
     lambda: (torch.zeros(3, 4, dtype=torch.bfloat16), misaligned(torch.ones(3, 8, dtype=torch.bfloat16))),
     "input starts at 0x[0-9a-f]+, not a multiple of its element size of 2 bytes"),
    ("half out misaligned",
     lambda: (misaligned(torch.zeros(3, 4, dtype=torch.float16)), torch.ones(3, 8, dtype=torch.float16)),
     "out starts at 0x[0-9a-f]+, not a multiple of its element size of 2 bytes"),
    ("out's size before the alignment", lambda: (torch.zeros(3, 3), misaligned(torch.ones(3, 8))),
     "out holds 9 elements, fewer than the 12 the kernel writes"),
]


@pytest.mark.parametrize("act_mode, launcher", [("silu", "silu_and_mul"), ("gelu", "gelu_and_mul"),
                                                ("gelu_pytorch_tanh", "gelu_tanh_and_mul")])
@pytest.mark.parametrize("case, make, text", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_unsafe_calls_are_refused_before_any_launch(case, make, text, act_mode, launcher, launches):
    out, x = make()
    before = out.clone() if out.device.type == "cpu" else None
    with pytest.raises(RuntimeError, match=text) as error:
        ka.act_and_mul(out, x, act_mode)
    if case != "both on a device the stand-in cannot address":
        assert str(error.value).startswith(launcher + ": ")
    assert launches() == []
    if before is not None:
        assert torch.equal(out, before)


def test_view_of_a_byte_buffer_off_the_float_alignment_is_refused(launches):
    b = torch.zeros(64, dtype=torch.uint8)
    x = torch.frombuffer(b.numpy(), dtype=torch.float32, offset=2, count=8).view(2, 4)
    o = torch.full((2, 2), 7.0)
    message = (f"silu_and_mul: input starts at {hex(x.data_ptr())}, "
               "not a multiple of its element size of 4 bytes")
    with pytest.raises(RuntimeError, match=re.escape(message)):
        ka.silu_and_mul(o, x)
    assert launches() == [] and torch.equal(o, torch.full((2, 2), 7.0))
    assert not b.any()


def test_out_may_be_larger_than_the_rows_it_receives():
    x = rows((3, 8), torch.float32)
    out = torch.full((5, 4), 9.0)
    ka.act_and_mul(out, x, "silu")
    ref.assert_bitwise_equal(out[:3], ref.act_and_mul(x, "silu"))
    assert torch.equal(out[3:], torch.full((2, 4), 9.0))
