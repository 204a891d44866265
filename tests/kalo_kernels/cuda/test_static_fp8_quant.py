"""The static FP8 quantising launchers of kalo_norm (exported native
functions, reached through the test-only module _kalo_norm_native): their
checks, dispatches, block rule and width test, and the e4m3fn codes bit for
bit against the reference."""

import numpy as np
import pytest
import torch

import _kalo_norm_native as native
import kalo_norm  # noqa: F401  (the module whose launchers these are)
import reference as ref
from inputs import DTYPES, TYPE_NAMES, rows, gains, ones, offset_view, misaligned

FP8 = torch.float8_e4m3fn


def codes(t):
    return t.view(torch.uint8)


def plain_name(dtype):
    return f"rms_norm_static_fp8_quant_kernel<{TYPE_NAMES[dtype]}, c10::Float8_e4m3fn>"


def fused_name(dtype, width):
    return (f"fused_add_rms_norm_static_fp8_quant_kernel<{TYPE_NAMES[dtype]}, {width}, "
            "c10::Float8_e4m3fn>")


# --- the quantisation of one value ------------------------------------------

def quantise(values, scale, launcher):
    """The codes that `launcher` writes for the weighted values `values`: a
    row of ones, whose factor is exactly 1 with epsilon 0, and the values as
    weights. The fused launchers get a zero residual and a row length that
    picks the wanted body."""
    values = list(values)
    if launcher == "fused, vector body":
        values += [0.0] * (-len(values) % 8)
    elif launcher == "fused, scalar body" and len(values) % 8 == 0:
        values.append(0.0)
    hidden = len(values)
    x = torch.ones(1, hidden)
    w = torch.tensor(values, dtype=torch.float32)
    s = torch.tensor([scale], dtype=torch.float32)
    out = torch.empty(1, hidden, dtype=FP8)
    if launcher == "plain":
        native.rms_norm_static_fp8_quant(out, x, w, s, 0.0)
    else:
        native.fused_add_rms_norm_static_fp8_quant(out, x, torch.zeros(1, hidden), w, s, 0.0)
    return codes(out)[0].tolist()


LAUNCHERS = ["plain", "fused, scalar body", "fused, vector body"]

QUANTISATION = [
    (1.0, 0x38), (0.5, 0x30), (240.0, 0x77), (2.0**-6, 0x08), (2.0**-9, 0x01),
    (448.0, 0x7E), (1000.0, 0x7E), (-1000.0, 0xFE), (np.inf, 0x7E), (-np.inf, 0xFE),
    (np.nan, 0x7E), (0.0, 0x00), (-0.0, 0x80), (-0.00001, 0x80),
    # ties go to the even code
    (1.0625, 0x38), (1.1875, 0x3A), (2.0**-10, 0x00), (3 * 2.0**-10, 0x02),
]


@pytest.mark.parametrize("launcher", LAUNCHERS)
def test_quantisation_table_code_for_code(launcher):
    values = [v for v, _ in QUANTISATION]
    got = quantise(values, 1.0, launcher)[:len(values)]
    assert [hex(c) for c in got] == [hex(c) for _, c in QUANTISATION]


@pytest.mark.parametrize("launcher", LAUNCHERS)
def test_elements_are_multiplied_by_the_inverse_scale_not_divided(launcher):
    # inv = float(1/3) lies above 1/3; inv * n rounds to exactly 1.1875, a
    # tie that goes to 0x3A; n / 3 would fall below it, to 0x39.
    n = np.nextafter(np.float32(3.5625), np.float32(0))
    assert np.float32(n) / np.float32(3) < np.float32(1.1875)
    assert ref.inverse_scale(3.0) * n == np.float32(1.1875)
    assert quantise([float(n)], 3.0, launcher)[0] == 0x3A


@pytest.mark.parametrize("launcher", ["plain", "fused"])
def test_weighted_value_is_not_rounded_to_the_element_type(launcher):
    # y = 1 + 2^-10 in half, weight 1 + 63 * 2^-10: n = 1.06256..., just
    # above the midpoint 1.0625 that rounding n to half would give.
    x = torch.ones(1, 64, dtype=torch.float16)
    x[0, 0] = 1 + 2**-10
    w = torch.ones(64, dtype=torch.float16)
    w[0] = 1 + 63 * 2**-10
    s = torch.tensor([1.0])
    out = torch.empty(1, 64, dtype=FP8)
    if launcher == "plain":
        native.rms_norm_static_fp8_quant(out, x, w, s, 0.0)
        expected = ref.rms_norm_static_fp8_quant(x, w, 1.0, 0.0)
    else:
        native.fused_add_rms_norm_static_fp8_quant(
            out, x, torch.zeros_like(x), w, s, 0.0)
        expected, _ = ref.fused_add_rms_norm_static_fp8_quant(x, torch.zeros_like(x), w, 1.0, 0.0)
    assert codes(out)[0, 0].item() == 0x39
    ref.assert_bitwise_equal(out, expected)


SCALES = [
    (0.0, [0x7E, 0xFE, 0x7E, 0x7E]),
    (-0.0, [0xFE, 0x7E, 0x7E, 0xFE]),
    (np.inf, [0x00, 0x80, 0x00, 0x00]),
    (-np.inf, [0x80, 0x00, 0x80, 0x80]),
    (np.nan, [0x7E, 0x7E, 0x7E, 0x7E]),
]


@pytest.mark.parametrize("scale, expected", SCALES, ids=[str(s) for s, _ in SCALES])
def test_degenerate_scales(scale, expected):
    # Normalised values: positive, negative, zero, positive.
    x = torch.tensor([[2.0, -2.0, 0.0, 1.0]])
    out = torch.empty(1, 4, dtype=FP8)
    native.rms_norm_static_fp8_quant(out, x, torch.ones(4), torch.tensor([scale]), 1e-6)
    assert [hex(c) for c in codes(out)[0].tolist()] == [hex(c) for c in expected]


def test_negative_scale_flips_every_sign():
    x = rows((3, 64), torch.float32)
    x[0, 5] = 0.0
    w = gains(64, torch.float32)
    positive, negative = torch.empty(3, 64, dtype=FP8), torch.empty(3, 64, dtype=FP8)
    native.rms_norm_static_fp8_quant(positive, x, w, torch.tensor([0.02]), 1e-6)
    native.rms_norm_static_fp8_quant(negative, x, w, torch.tensor([-0.02]), 1e-6)
    assert torch.equal(codes(negative), codes(positive) ^ 0x80)


@pytest.mark.parametrize("row, eps, expected", [
    ([0.0] * 4, 1e-6, [0x00] * 4),
    ([0.0] * 4, 0.0, [0x7E] * 4),           # 0 * inf is NaN, stored as +448
    ([1.0, np.nan, 2.0, -1.0], 1e-6, [0x7E] * 4),
])
def test_special_rows(row, eps, expected):
    for launcher in ("plain", "fused"):
        x = torch.tensor([row])
        out = torch.empty(1, 4, dtype=FP8)
        if launcher == "plain":
            native.rms_norm_static_fp8_quant(out, x, torch.ones(4), torch.tensor([1.0]), eps)
        else:
            native.fused_add_rms_norm_static_fp8_quant(
                out, x, torch.zeros(1, 4), torch.ones(4), torch.tensor([1.0]), eps)
        assert codes(out)[0].tolist() == expected, launcher


def test_only_the_first_scale_element_is_read():
    x, w = rows((4, 32), torch.float32), gains(32, torch.float32)
    results = []
    for scale in (torch.tensor([0.05]), torch.tensor([0.05, 100.0]),
                  torch.tensor([100.0, 0.05])[1:]):
        out = torch.empty(4, 32, dtype=FP8)
        native.rms_norm_static_fp8_quant(out, x, w, scale, 1e-6)
        results.append(codes(out))
    assert all(torch.equal(r, results[0]) for r in results)
    ref.assert_bitwise_equal(results[0].view(FP8), ref.rms_norm_static_fp8_quant(x, w, 0.05, 1e-6))


# --- whole rows against the reference ------------------------------------------

SCALE = 0.02  # so that the codes spread over the whole e4m3fn range


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("hidden", [8, 100, 4096])
@pytest.mark.parametrize("num_rows", [1, 7])
def test_plain_matches_reference_bit_for_bit(dtype, hidden, num_rows, launches):
    x, w = rows((num_rows, hidden), dtype), gains(hidden, dtype)
    x0 = x.clone()
    out = torch.empty(num_rows, hidden, dtype=FP8)
    assert native.rms_norm_static_fp8_quant(out, x, w, torch.tensor([SCALE]), 1e-5) is None
    ref.assert_bitwise_equal(out, ref.rms_norm_static_fp8_quant(x, w, SCALE, 1e-5))
    ref.assert_bitwise_equal(x, x0)
    (launch,) = launches()
    assert (launch.kernel, launch.status, launch.grid, launch.block, launch.shared_mem) == (
        plain_name(dtype), "ran", (num_rows, 1, 1), (min(hidden, 1024), 1, 1), 0)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("hidden", [8, 100, 4096, 4100])
@pytest.mark.parametrize("num_rows", [1, 7])
def test_fused_matches_reference_bit_for_bit(dtype, hidden, num_rows, launches):
    x, residual = rows((num_rows, hidden), dtype), rows((num_rows, hidden), dtype, seed=2)
    w = gains(hidden, dtype)
    x0, r0 = x.clone(), residual.clone()
    out = torch.empty(num_rows, hidden, dtype=FP8)
    assert native.fused_add_rms_norm_static_fp8_quant(
        out, x, residual, w, torch.tensor([SCALE]), 1e-5) is None
    width = 8 if hidden % 8 == 0 else 0
    expected, expected_r = ref.fused_add_rms_norm_static_fp8_quant(
        x0, r0, w, SCALE, 1e-5, vector=width == 8 and dtype == torch.float32)
    ref.assert_bitwise_equal(out, expected)
    ref.assert_bitwise_equal(residual, expected_r)
    ref.assert_bitwise_equal(x, x0)
    (launch,) = launches()
    assert (launch.kernel, launch.grid, launch.block) == (
        fused_name(dtype, width), (num_rows, 1, 1), (min(hidden, 1024), 1, 1))


@pytest.mark.parametrize("launcher, dtype", [
    ("plain", torch.bfloat16), ("fused", torch.float32), ("fused", torch.float16)])
def test_many_rows_match_reference_with_256_thread_blocks(launcher, dtype, launches):
    x, residual = rows((256, 4096), dtype), rows((256, 4096), dtype, seed=2)
    w = gains(4096, dtype)
    out = torch.empty(256, 4096, dtype=FP8)
    if launcher == "plain":
        native.rms_norm_static_fp8_quant(out, x, w, torch.tensor([SCALE]), 1e-6)
        expected = ref.rms_norm_static_fp8_quant(x, w, SCALE, 1e-6, block=256)
    else:
        r0 = residual.clone()
        native.fused_add_rms_norm_static_fp8_quant(out, x, residual, w, torch.tensor([SCALE]), 1e-6)
        expected, _ = ref.fused_add_rms_norm_static_fp8_quant(
            x, r0, w, SCALE, 1e-6, vector=dtype == torch.float32, block=256)
    ref.assert_bitwise_equal(out, expected)
    assert launches()[0].block == (256, 1, 1)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_fused_half_and_bfloat16_are_the_same_in_both_branches(dtype, launches):
    x, residual = rows((9, 512), dtype), rows((9, 512), dtype, seed=2)
    w = gains(512, dtype)
    results = {}
    for width, offset in [(8, 0), (0, 1)]:
        xi = offset_view(x.shape, dtype, offset, x)
        ri = residual.clone()
        out = torch.empty(9, 512, dtype=FP8)
        native.fused_add_rms_norm_static_fp8_quant(out, xi, ri, w, torch.tensor([SCALE]), 1e-6)
        results[width] = (out, ri)
    assert [l.kernel for l in launches()] == [fused_name(dtype, 8), fused_name(dtype, 0)]
    for a, b in zip(results[8], results[0]):
        ref.assert_bitwise_equal(a, b)


@pytest.mark.parametrize("num_rows, hidden, block", [
    (255, 4096, 1024), (256, 4096, 256), (1000, 100, 100), (1, 2048, 1024)])
@pytest.mark.parametrize("launcher", ["plain", "fused"])
def test_block_rule(launcher, num_rows, hidden, block, launches):
    x, w, s = torch.ones(num_rows, hidden), torch.ones(hidden), torch.ones(1)
    out = torch.empty(num_rows, hidden, dtype=FP8)
    if launcher == "plain":
        native.rms_norm_static_fp8_quant(out, x, w, s, 1e-6)
    else:
        native.fused_add_rms_norm_static_fp8_quant(out, x, torch.ones_like(x), w, s, 1e-6)
    (launch,) = launches()
    assert launch.grid == (num_rows, 1, 1) and launch.block == (block, 1, 1)


@pytest.mark.parametrize("launcher", ["plain", "fused"])
def test_three_dimensional_input_is_six_rows(launcher, launches):
    x = rows((2, 3, 4096), torch.float32)
    w, s = gains(4096, torch.float32), torch.tensor([SCALE])
    out = torch.empty(2, 3, 4096, dtype=FP8)
    if launcher == "plain":
        native.rms_norm_static_fp8_quant(out, x, w, s, 1e-6)
        expected = ref.rms_norm_static_fp8_quant(x.reshape(6, 4096), w, SCALE, 1e-6)
    else:
        residual = torch.zeros_like(x)
        native.fused_add_rms_norm_static_fp8_quant(out, x, residual, w, s, 1e-6)
        expected, _ = ref.fused_add_rms_norm_static_fp8_quant(
            x.reshape(6, 4096), torch.zeros(6, 4096), w, SCALE, 1e-6, vector=True)
    ref.assert_bitwise_equal(out.reshape(6, 4096), expected)
    (launch,) = launches()
    assert launch.grid == (6, 1, 1) and launch.block == (1024, 1, 1)


# --- the width test of the fused launcher --------------------------------------

def fused_case(hidden=4096, shift=None, offset=1, row_length=None):
    """input, residual, weight, out and scale for 5 rows; `shift` names the
    tensor that starts `offset` elements into its storage; `row_length`
    makes input the first `hidden` columns of wider rows, with NaN between
    them."""
    def make():
        x = rows((5, hidden), torch.float32)
        tensors = {
            "input": x,
            "residual": rows((5, hidden), torch.float32, seed=2),
            "weight": gains(hidden, torch.float32),
            "out": torch.empty(5, hidden, dtype=FP8),
            "scale": torch.tensor([SCALE]),
        }
        if row_length:
            wide = torch.full((5, row_length), float("nan"))
            wide[:, :hidden] = x
            tensors["input"] = wide[:, :hidden]
        if shift:
            t = tensors[shift]
            tensors[shift] = offset_view(t.shape, t.dtype, offset, t)
        return tensors
    return make


WIDTH_CASES = [
    ("fresh, 4096 columns", fused_case(), 8),
    ("fresh, 4100 columns", fused_case(hidden=4100), 0),
    ("input one element in", fused_case(shift="input"), 0),
    ("residual one element in", fused_case(shift="residual"), 0),
    ("weight one element in", fused_case(shift="weight"), 0),
    ("out at an odd address", fused_case(shift="out", offset=3), 8),
    ("scale off a 16-byte boundary", fused_case(shift="scale", offset=1), 8),
    ("first 4096 columns of rows of 4104", fused_case(row_length=4104), 8),
    ("first 4096 columns of rows of 4100", fused_case(row_length=4100), 0),
]


@pytest.mark.parametrize("case, make, width", WIDTH_CASES, ids=[c[0] for c in WIDTH_CASES])
def test_width_test_picks_the_instance(case, make, width, launches):
    t = make()
    x = t["input"]
    whole = torch.empty(0, dtype=x.dtype).set_(x.untyped_storage())
    storage_before = whole.clone()
    r0 = t["residual"].clone()
    native.fused_add_rms_norm_static_fp8_quant(
        t["out"], x, t["residual"], t["weight"], t["scale"], 1e-6)
    (launch,) = launches()
    assert launch.kernel == fused_name(torch.float32, width)
    expected, expected_r = ref.fused_add_rms_norm_static_fp8_quant(
        x.contiguous(), r0, t["weight"], SCALE, 1e-6, vector=width == 8)
    ref.assert_bitwise_equal(t["out"], expected)
    ref.assert_bitwise_equal(t["residual"], expected_r)
    # input, and whatever lies between its rows, is neither written nor read
    # (NaN read from between the rows would spread into the codes).
    ref.assert_bitwise_equal(whole, storage_before)


def test_plain_reads_a_column_slice_through_its_row_stride():
    wide = torch.full((5, 4104), float("nan"))
    wide[:, :4096] = rows((5, 4096), torch.float32)
    x, w = wide[:, :4096], gains(4096, torch.float32)
    out = torch.empty(5, 4096, dtype=FP8)
    native.rms_norm_static_fp8_quant(out, x, w, torch.tensor([SCALE]), 1e-6)
    ref.assert_bitwise_equal(out, ref.rms_norm_static_fp8_quant(x.contiguous(), w, SCALE, 1e-6))


# --- refused calls ------------------------------------------------------------

def _out(shape):
    return torch.zeros(shape, dtype=FP8)


F16, BF16, F64 = torch.float16, torch.bfloat16, torch.float64
SCALE1 = lambda: torch.ones(1)  # noqa: E731

PLAIN_CHECKS = [
    ("out not contiguous", lambda: (_out((8, 4)).t(), ones((4, 8)), ones(8), SCALE1()),
     "Check failed: out.is_contiguous() "),
    ("out before weight", lambda: (_out((8, 4)).t(), ones((4, 8)), ones(16)[::2], SCALE1()),
     "Check failed: out.is_contiguous() "),
    ("input with last stride 2", lambda: (_out((4, 8)), ones((4, 16))[:, ::2], ones(8), SCALE1()),
     "Check failed: input.stride(-1) == 1 "),
    ("input's stride before weight", lambda: (_out((4, 8)), ones((4, 16))[:, ::2], ones(16)[::2], SCALE1()),
     "Check failed: input.stride(-1) == 1 "),
    ("weight not contiguous", lambda: (_out((4, 8)), ones((4, 8)), ones(16)[::2], ones(2)[::2]),
     "Check failed: weight.is_contiguous() "),
    ("scale not contiguous", lambda: (_out((4, 8)), ones((4, 8)), ones(8), ones(4)[::2]),
     "Check failed: scale.is_contiguous() "),
]

FUSED_CHECKS = [
    ("checks come before the alignment",
     lambda: (_out((4, 8)), misaligned(ones((4, 8))), ones((8, 4)).t(), ones(8), misaligned(SCALE1())),
     "Check failed: residual.is_contiguous() "),
    ("out not contiguous", lambda: (_out((8, 4)).t(), ones((4, 8)), ones((8, 4), F16).t(), ones(8), SCALE1()),
     "Check failed: out.is_contiguous() "),
    ("residual not contiguous", lambda: (_out((4, 8)), ones((4, 8)), ones((8, 4)).t(), ones(16)[::2], SCALE1()),
     "Check failed: residual.is_contiguous() "),
    ("weight not contiguous", lambda: (_out((4, 8)), ones((4, 8)), ones((4, 8)), ones(16)[::2], ones(2)[::2]),
     "Check failed: weight.is_contiguous() "),
    ("scale not contiguous", lambda: (_out((4, 8)), ones((4, 8)), ones((4, 8), F16), ones(8), ones(4)[::2]),
     "Check failed: scale.is_contiguous() "),
    ("residual of another type", lambda: (_out((4, 8)), ones((4, 8), F16), ones((4, 8)), ones(8, BF16), SCALE1()),
     "Check failed: residual.scalar_type() == input.scalar_type() "),
    ("weight of another type", lambda: (_out((4, 8)), ones((4, 8), F16), ones((4, 8), F16), ones(8), SCALE1()),
     "Check failed: weight.scalar_type() == input.scalar_type() "),
    ("checks come before the input's layout",
     lambda: (_out((4, 8)), ones((8, 4)).t(), ones((4, 8)), ones(8, F16), SCALE1()),
     "Check failed: weight.scalar_type() == input.scalar_type() "),
]


def _call(args):
    if len(args) == 4:
        native.rms_norm_static_fp8_quant(*args, 1e-6)
    else:
        native.fused_add_rms_norm_static_fp8_quant(*args, 1e-6)


@pytest.mark.parametrize("case, make, text", PLAIN_CHECKS + FUSED_CHECKS,
                         ids=[f"plain: {c[0]}" for c in PLAIN_CHECKS] +
                             [f"fused: {c[0]}" for c in FUSED_CHECKS])
def test_failed_check_raises_its_text_and_launches_nothing(case, make, text, launches):
    args = make()
    before = [codes(a).clone() if a.dtype == FP8 else a.clone() for a in args]
    with pytest.raises(RuntimeError) as error:
        _call(args)
    assert text in str(error.value)
    assert launches() == []
    assert all(torch.equal(codes(a) if a.dtype == FP8 else a, b) for a, b in zip(args, before))


DISPATCH_ERRORS = [
    ("plain, Double input", lambda: (_out((2, 8)).float(), ones((2, 8), F64), ones(8, F64), SCALE1()),
     "\"rms_norm_static_fp8_quant\" not implemented for 'Double'"),
    ("plain, Float out", lambda: (ones((2, 8)), ones((2, 8)), ones(8), SCALE1()),
     "\"rms_norm_static_fp8_quant\" not implemented for FP8 type 'Float'"),
    ("plain, Float8_e5m2 out", lambda: (torch.empty(2, 8, dtype=torch.float8_e5m2), ones((2, 8), F16),
                                        ones(8, F16), SCALE1()),
     "\"rms_norm_static_fp8_quant\" not implemented for FP8 type 'Float8_e5m2'"),
]
for hidden, branch in [(8, "width-8"), (7, "width-0")]:
    DISPATCH_ERRORS += [
        (f"fused {branch}, Double input",
         lambda h=hidden: (_out((2, h)), ones((2, h), F64), ones((2, h), F64), ones(h, F64), SCALE1()),
         "\"fused_add_rms_norm_static_fp8_quant\" not implemented for 'Double'"),
        (f"fused {branch}, Float out",
         lambda h=hidden: (ones((2, h)), ones((2, h)), ones((2, h)), ones(h), SCALE1()),
         "\"fused_add_rms_norm_static_fp8_quant\" not implemented for FP8 type 'Float'"),
        (f"fused {branch}, Float8_e5m2 out",
         lambda h=hidden: (torch.empty(2, h, dtype=torch.float8_e5m2), ones((2, h)), ones((2, h)),
                           ones(h), SCALE1()),
         "\"fused_add_rms_norm_static_fp8_quant\" not implemented for FP8 type 'Float8_e5m2'"),
    ]


@pytest.mark.parametrize("case, make, text", DISPATCH_ERRORS, ids=[c[0] for c in DISPATCH_ERRORS])
def test_dispatch_errors_name_the_dispatch_and_the_type(case, make, text, launches):
    with pytest.raises(RuntimeError) as error:
        _call(make())
    assert text in str(error.value)
    assert launches() == []


@pytest.mark.parametrize("make, text", [
    (lambda: (_out((2, 8)), ones((2, 8), F16), ones(8), ones(1, F16)),
     "expected scalar type Half but found Float"),
    (lambda: (_out((2, 8)), ones((2, 8), F16), ones(8, F16), ones(1, F16)),
     "expected scalar type Float but found Half"),
    (lambda: (_out((2, 8)), ones((2, 8), F16), ones((2, 8), F16), ones(8, F16), ones(1, F16)),
     "expected scalar type Float but found Half"),
    (lambda: (_out((2, 8)), ones((2, 8)), ones((2, 8)), ones(8), ones(1, F64)),
     "expected scalar type Float but found Double"),
], ids=["plain: weight reported before scale", "plain: half scale", "fused: half scale",
        "fused: double scale"])
def test_element_types_left_to_the_typed_data_access(make, text, launches):
    args = make()
    before = [codes(a).clone() if a.dtype == FP8 else a.clone() for a in args]
    with pytest.raises(RuntimeError, match=text):
        _call(args)
    assert [l for l in launches() if l.status == "ran"] == []
    assert all(torch.equal(codes(a) if a.dtype == FP8 else a, b) for a, b in zip(args, before))


def _meta(shape, dtype=torch.float32):
    return torch.empty(shape, dtype=dtype, device="meta")


REFUSALS = [
    ("plain: input a transposed 3-D view",
     lambda: (_out((2, 3, 8)), ones((3, 2, 8)).transpose(0, 1), ones(8), SCALE1()),
     "the rows of input .* are not rows of unit stride evenly spaced"),
    ("fused: input a transposed 3-D view",
     lambda: (_out((2, 3, 8)), ones((3, 2, 8)).transpose(0, 1), ones((2, 3, 8)), ones(8), SCALE1()),
     "the rows of input .* are not rows of unit stride evenly spaced"),
    ("fused: 2-D input with last stride 2",
     lambda: (_out((4, 8)), ones((4, 16))[:, ::2], ones((4, 8)), ones(8), SCALE1()),
     "the rows of input .* are not rows of unit stride evenly spaced"),
    ("plain: out too small", lambda: (_out((23,)), ones((3, 8)), ones(8), SCALE1()),
     "out holds 23 elements, fewer than the 24"),
    ("fused: out too small", lambda: (_out((23,)), ones((3, 8)), ones((3, 8)), ones(8), SCALE1()),
     "out holds 23 elements, fewer than the 24"),
    ("plain: weight too small", lambda: (_out((3, 8)), ones((3, 8)), ones(7), SCALE1()),
     "weight holds 7 elements, fewer than the 8"),
    ("fused: residual too small", lambda: (_out((3, 8)), ones((3, 8)), ones((2, 8)), ones(8), SCALE1()),
     "residual holds 16 elements, fewer than the 24"),
    ("fused: weight too small", lambda: (_out((3, 8)), ones((3, 8)), ones((3, 8)), ones(7), SCALE1()),
     "weight holds 7 elements, fewer than the 8"),
    ("plain: scale with no element", lambda: (_out((3, 8)), ones((3, 8)), ones(8), ones(0)),
     "scale holds 0 elements, fewer than the 1"),
    ("fused: scale with no element", lambda: (_out((3, 8)), ones((3, 8)), ones((3, 8)), ones(8), ones(0)),
     "scale holds 0 elements, fewer than the 1"),
    ("plain: out on another device", lambda: (_meta((3, 8), FP8), ones((3, 8)), ones(8), SCALE1()),
     "out is on meta but input is on cpu"),
    ("plain: scale on another device", lambda: (_out((3, 8)), ones((3, 8)), ones(8), _meta(1)),
     "scale is on meta but input is on cpu"),
    ("fused: residual on another device",
     lambda: (_out((3, 8)), ones((3, 8)), _meta((3, 8)), ones(8), SCALE1()),
     "residual is on meta but input is on cpu"),
    ("fused: weight on another device",
     lambda: (_out((3, 8)), ones((3, 8)), ones((3, 8)), _meta(8), SCALE1()),
     "weight is on meta but input is on cpu"),
    ("plain: all on a device the simulated GPU cannot address",
     lambda: (_meta((3, 8), FP8), _meta((3, 8)), _meta(8), _meta(1)), "cannot be used"),
    ("fused: all on a device the simulated GPU cannot address",
     lambda: (_meta((3, 8), FP8), _meta((3, 8)), _meta((3, 8)), _meta(8), _meta(1)), "cannot be used"),
    ("plain: rows longer than the kernels can index",
     lambda: (_meta((1, 2**31), FP8), _meta((1, 2**31)), _meta(2**31), _meta(1)),
     "rows of 2147483648 elements are longer than the 2147482624"),
    ("fused: more rows than a launch holds",
     lambda: (_meta((2**31, 1), FP8), _meta((2**31, 1)), _meta((2**31, 1)), _meta(1), _meta(1)),
     "2147483648 rows are more than the 2147483647"),
    ("plain: input misaligned", lambda: (_out((3, 8)), misaligned(ones((3, 8))), ones(8), SCALE1()),
     "rms_norm_static_fp8_quant: input starts at 0x[0-9a-f]+, not a multiple of its element "
     "size of 4 bytes"),
    ("plain: half weight misaligned",
     lambda: (_out((3, 8)), ones((3, 8), F16), misaligned(ones(8, F16)), SCALE1()),
     "rms_norm_static_fp8_quant: weight starts at 0x[0-9a-f]+, not a multiple of its element "
     "size of 2 bytes"),
    ("plain: scale misaligned", lambda: (_out((3, 8)), ones((3, 8)), ones(8), misaligned(SCALE1())),
     "rms_norm_static_fp8_quant: scale starts at 0x[0-9a-f]+, not a multiple of its element "
     "size of 4 bytes"),
    ("fused: input misaligned",
     lambda: (_out((3, 8)), misaligned(ones((3, 8))), ones((3, 8)), ones(8), SCALE1()),
     "fused_add_rms_norm_static_fp8_quant: input starts at 0x[0-9a-f]+, not a multiple of its "
     "element size of 4 bytes"),
    ("fused: bfloat16 residual misaligned",
     lambda: (_out((3, 8)), ones((3, 8), BF16), misaligned(ones((3, 8), BF16)), ones(8, BF16), SCALE1()),
     "fused_add_rms_norm_static_fp8_quant: residual starts at 0x[0-9a-f]+, not a multiple of its "
     "element size of 2 bytes"),
    ("fused: weight misaligned",
     lambda: (_out((3, 8)), ones((3, 8)), ones((3, 8)), misaligned(ones(8)), SCALE1()),
     "fused_add_rms_norm_static_fp8_quant: weight starts at 0x[0-9a-f]+, not a multiple of its "
     "element size of 4 bytes"),
    ("fused: scale misaligned",
     lambda: (_out((3, 8)), ones((3, 8)), ones((3, 8)), ones(8), misaligned(SCALE1())),
     "fused_add_rms_norm_static_fp8_quant: scale starts at 0x[0-9a-f]+, not a multiple of its "
     "element size of 4 bytes"),
    ("fused: sizes before the alignment",
     lambda: (_out((3, 8)), misaligned(ones((3, 8))), ones((3, 8)), ones(8), ones(0)),
     "scale holds 0 elements, fewer than the 1"),
]


@pytest.mark.parametrize("case, make, text", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_unsafe_calls_are_refused_before_any_launch(case, make, text, launches):
    args = make()
    cpu = [a for a in args if a.device.type == "cpu"]
    before = [codes(a).clone() if a.dtype == FP8 else a.clone() for a in cpu]
    with pytest.raises(RuntimeError, match=text):
        _call(args)
    assert launches() == []
    assert all(torch.equal(codes(a) if a.dtype == FP8 else a, b) for a, b in zip(cpu, before))


@pytest.mark.parametrize("launcher", ["plain", "fused"])
def test_codes_may_start_at_any_address(launcher, launches):
    # One-byte elements are aligned wherever they start.
    x, w = rows((3, 64), torch.float32), gains(64, torch.float32)
    out = misaligned(_out((3, 64)))
    assert out.data_ptr() % 2 == 1
    if launcher == "plain":
        native.rms_norm_static_fp8_quant(out, x, w, torch.tensor([SCALE]), 1e-6)
        expected = ref.rms_norm_static_fp8_quant(x, w, SCALE, 1e-6)
    else:
        native.fused_add_rms_norm_static_fp8_quant(out, x, torch.zeros(3, 64), w,
                                                   torch.tensor([SCALE]), 1e-6)
        expected, _ = ref.fused_add_rms_norm_static_fp8_quant(
            x, torch.zeros(3, 64), w, SCALE, 1e-6, vector=True)
    ref.assert_bitwise_equal(out, expected)
    assert [l.status for l in launches()] == ["ran"]


@pytest.mark.parametrize("launcher", ["plain", "fused"])
def test_zero_columns_return_without_a_launch(launcher, launches):
    x = torch.empty(4, 0)
    if launcher == "plain":
        native.rms_norm_static_fp8_quant(_out((4, 0)), x, ones(0), SCALE1(), 1e-6)
    else:
        native.fused_add_rms_norm_static_fp8_quant(_out((4, 0)), x, torch.empty(4, 0), ones(0),
                                                   SCALE1(), 1e-6)
    assert launches() == []


@pytest.mark.parametrize("empty", [
    torch.empty,
    # PyTorch gives a tensor without elements a null data pointer.
    lambda shape: misaligned(torch.ones(1, *shape[1:]))[:0],
], ids=["fresh", "cut from a misaligned buffer"])
@pytest.mark.parametrize("launcher", ["plain", "fused"])
def test_no_rows_writes_nothing_and_raises_nothing(launcher, empty, launches):
    x = empty((0, 4096))
    if launcher == "plain":
        native.rms_norm_static_fp8_quant(_out((0, 4096)), x, ones(4096), SCALE1(), 1e-6)
    else:
        native.fused_add_rms_norm_static_fp8_quant(_out((0, 4096)), x, empty((0, 4096)),
                                                   ones(4096), SCALE1(), 1e-6)
    assert [l.status for l in launches()] in ([], ["refused"])


def test_fused_accepts_a_contiguous_input_past_a_dimension_of_size_1():
    x = rows((1, 4, 64), torch.float32).transpose(0, 1)
    residual = rows((4, 1, 64), torch.float32, seed=2)
    w = gains(64, torch.float32)
    out = torch.empty(4, 1, 64, dtype=FP8)
    r0 = residual.clone()
    native.fused_add_rms_norm_static_fp8_quant(out, x, residual, w, torch.tensor([SCALE]), 1e-6)
    expected, _ = ref.fused_add_rms_norm_static_fp8_quant(
        x.reshape(4, 64), r0.reshape(4, 64), w, SCALE, 1e-6, vector=True)
    ref.assert_bitwise_equal(out.reshape(4, 64), expected)
