"""kalo_norm.fused_add_rms_norm: the launcher's checks, block rule and width
test, and the kernel's residual and input bit for bit against the reference,
in both bodies."""

import numpy as np
import pytest
import torch

import kalo_norm
import reference as ref
from inputs import DTYPES, TYPE_NAMES, rows, gains, ones, offset_view, misaligned


def kernel_name(dtype, width):
    return f"fused_add_rms_norm_kernel<{TYPE_NAMES[dtype]}, {width}>"


def run(x, residual, weight, eps=1e-6):
    """Runs the launcher and returns the expected (input, residual), computed
    from the arguments as they were."""
    x0, r0 = x.clone(), residual.clone()
    assert kalo_norm.fused_add_rms_norm(x, residual, weight, eps) is None
    return x0, r0


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("hidden", [1, 8, 100, 4096, 4100])
@pytest.mark.parametrize("num_rows", [1, 7])
def test_matches_reference_bit_for_bit(dtype, hidden, num_rows, launches):
    x, residual = rows((num_rows, hidden), dtype), rows((num_rows, hidden), dtype, seed=2)
    w = gains(hidden, dtype)
    x0, r0 = run(x, residual, w, 1e-5)
    width = 8 if hidden % 8 == 0 else 0
    vector = width == 8 and dtype == torch.float32
    expected_x, expected_r = ref.fused_add_rms_norm(x0, r0, w, 1e-5, vector=vector)
    ref.assert_bitwise_equal(residual, expected_r)
    ref.assert_bitwise_equal(x, expected_x)
    (launch,) = launches()
    assert (launch.kernel, launch.status, launch.grid, launch.block, launch.shared_mem) == (
        kernel_name(dtype, width), "ran", (num_rows, 1, 1), (min(hidden, 1024), 1, 1), 0)


def test_vector_body_adds_the_squares_in_pairs_per_vector():
    # Float rows of 4096 with 1024 threads: threads 512 and up take no vector.
    x, residual = rows((32, 4096), torch.float32), rows((32, 4096), torch.float32, seed=2)
    w = gains(4096, torch.float32)
    x0, r0 = run(x, residual, w)
    by_vector, _ = ref.fused_add_rms_norm(x0, r0, w, 1e-6, vector=True)
    by_element, _ = ref.fused_add_rms_norm(x0, r0, w, 1e-6, vector=False)
    assert not torch.equal(ref.bits(by_vector), ref.bits(by_element))
    ref.assert_bitwise_equal(x, by_vector)


@pytest.mark.parametrize("dtype, num_rows", [
    (torch.float32, 256),   # vector body, two vectors per thread
    (torch.bfloat16, 300),  # scalar body, 16 columns per thread
])
def test_many_rows_match_reference_with_256_thread_blocks(dtype, num_rows, launches):
    x, residual = rows((num_rows, 4096), dtype), rows((num_rows, 4096), dtype, seed=2)
    w = gains(4096, dtype)
    x0, r0 = run(x, residual, w)
    expected_x, expected_r = ref.fused_add_rms_norm(
        x0, r0, w, 1e-6, vector=dtype == torch.float32, block=256)
    ref.assert_bitwise_equal(residual, expected_r)
    ref.assert_bitwise_equal(x, expected_x)
    assert launches()[0].block == (256, 1, 1)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_half_and_bfloat16_are_the_same_in_both_branches(dtype, launches):
    x, residual = rows((9, 512), dtype), rows((9, 512), dtype, seed=2)
    w = gains(512, dtype)
    results = {}
    for width, offset in [(8, 0), (0, 1)]:
        xi = offset_view(x.shape, dtype, offset, x)
        ri = residual.clone()
        kalo_norm.fused_add_rms_norm(xi, ri, w)
        results[width] = (xi, ri)
    assert [l.kernel for l in launches()] == [kernel_name(dtype, 8), kernel_name(dtype, 0)]
    for a, b in zip(results[8], results[0]):
        ref.assert_bitwise_equal(a, b)
    expected_x, expected_r = ref.fused_add_rms_norm(x, residual, w, 1e-6)
    ref.assert_bitwise_equal(results[8][0], expected_x)
    ref.assert_bitwise_equal(results[8][1], expected_r)


@pytest.mark.parametrize("num_rows, hidden, block", [
    (255, 4096, 1024), (256, 4096, 256), (1000, 100, 100), (10, 300, 300), (1, 2048, 1024),
])
def test_block_rule(num_rows, hidden, block, launches):
    kalo_norm.fused_add_rms_norm(torch.ones(num_rows, hidden), torch.ones(num_rows, hidden),
                                 torch.ones(hidden))
    (launch,) = launches()
    assert launch.grid == (num_rows, 1, 1) and launch.block == (block, 1, 1)


# --- the width test: which instance runs --------------------------------------

def fresh(hidden):
    return (rows((5, hidden), torch.float32), rows((5, hidden), torch.float32, seed=2),
            gains(hidden, torch.float32))


def shifted(which, offset):
    def make():
        x, r, w = fresh(4096)
        tensors = {"input": x, "residual": r, "weight": w}
        tensors[which] = offset_view(tensors[which].shape, torch.float32, offset, tensors[which])
        return tensors["input"], tensors["residual"], tensors["weight"]
    return make


def column_slice(row_length):
    def make():
        wide = torch.full((5, row_length), float("nan"))
        wide[:, :4096] = rows((5, 4096), torch.float32)
        _, r, w = fresh(4096)
        return wide[:, :4096], r, w
    return make


WIDTH_CASES = [
    ("fresh, 4096 columns", lambda: fresh(4096), 8),
    ("fresh, 4100 columns", lambda: fresh(4100), 0),
    ("input one element in", shifted("input", 1), 0),
    ("input four elements (16 bytes) in", shifted("input", 4), 8),
    ("residual one element in", shifted("residual", 1), 0),
    ("weight one element in", shifted("weight", 1), 0),
    ("first 4096 columns of rows of 4104", column_slice(4104), 8),
    ("first 4096 columns of rows of 4100", column_slice(4100), 0),
]


@pytest.mark.parametrize("case, make, width", WIDTH_CASES, ids=[c[0] for c in WIDTH_CASES])
def test_width_test_picks_the_instance(case, make, width, launches):
    x, residual, w = make()
    whole = torch.empty(0, dtype=x.dtype).set_(x.untyped_storage())
    outside = torch.ones(whole.numel(), dtype=torch.bool)
    outside[torch.as_strided(torch.arange(whole.numel()), x.shape, x.stride(),
                             x.storage_offset()).flatten()] = False
    untouched = whole[outside].clone()

    x0, r0 = run(x, residual, w)
    (launch,) = launches()
    assert launch.kernel == kernel_name(torch.float32, width)
    expected_x, expected_r = ref.fused_add_rms_norm(
        x0.contiguous(), r0, w, 1e-6, vector=width == 8)
    ref.assert_bitwise_equal(residual, expected_r)
    ref.assert_bitwise_equal(x.contiguous(), expected_x)
    # Nothing around input's elements is read (NaN there would spread into
    # the row) or written.
    ref.assert_bitwise_equal(whole[outside], untouched)


# --- special rows ---------------------------------------------------------------

@pytest.mark.parametrize("dtype, x, residual, eps", [
    (torch.float32, [1.0, -1.0], [-1.0, 1.0], 1e-6),      # sum zero: zeros
    (torch.float32, [0.0, 0.0], [0.0, 0.0], 0.0),         # 0 * inf: NaN
    (torch.float16, [60000.0, 1.0], [60000.0, 2.0], 1e-6),  # sum overflows half
    (torch.bfloat16, [1.0, np.nan], [1.0, 1.0], 1e-6),
])
def test_special_rows(dtype, x, residual, eps):
    xt = torch.tensor([x], dtype=dtype)
    rt = torch.tensor([residual], dtype=dtype)
    w = torch.ones(2, dtype=dtype)
    x0, r0 = run(xt, rt, w, eps)
    expected_x, expected_r = ref.fused_add_rms_norm(x0, r0, w, eps)
    ref.assert_bitwise_equal(rt.nan_to_num(7.0), expected_r.nan_to_num(7.0))
    ref.assert_bitwise_equal(xt.nan_to_num(7.0), expected_x.nan_to_num(7.0))


def test_half_overflow_keeps_the_rounded_sum():
    xt = torch.tensor([[60000.0, 1.0]], dtype=torch.float16)
    rt = torch.tensor([[60000.0, 2.0]], dtype=torch.float16)
    kalo_norm.fused_add_rms_norm(xt, rt, torch.ones(2, dtype=torch.float16))
    assert rt[0, 0].item() == float("inf") and rt[0, 1].item() == 3.0
    assert np.isnan(xt[0, 0].item()) and xt[0, 1].item() == 0.0


# --- refused calls ------------------------------------------------------------

F16, BF16 = torch.float16, torch.bfloat16

CHECKS = [
    ("weight of another type", lambda: (ones((4, 8)), ones((4, 8)), ones(8, F16)),
     "Check failed: weight.scalar_type() == input.scalar_type() "),
    ("weight's type before residual's", lambda: (ones((4, 8)), ones((4, 8), BF16), ones(8, F16)),
     "Check failed: weight.scalar_type() == input.scalar_type() "),
    ("residual of another type", lambda: (ones((4, 8)), ones((4, 8), F16), ones(8)),
     "Check failed: input.scalar_type() == residual.scalar_type() "),
    ("residual's type before its layout", lambda: (ones((4, 8)), ones((8, 4), F16).t(), ones(8)),
     "Check failed: input.scalar_type() == residual.scalar_type() "),
    ("residual not contiguous", lambda: (ones((4, 8)), ones((8, 4)).t(), ones(8)),
     "Check failed: residual.is_contiguous() "),
    ("residual's layout before weight's", lambda: (ones((4, 8)), ones((8, 4)).t(), ones(16)[::2]),
     "Check failed: residual.is_contiguous() "),
    ("weight not contiguous", lambda: (ones((4, 8)), ones((4, 8)), ones(16)[::2]),
     "Check failed: weight.is_contiguous() "),
    ("checks come before the input's layout",
     lambda: (ones((8, 4)).t(), ones((4, 8)), ones(16)[::2]),
     "Check failed: weight.is_contiguous() "),
    ("checks come before the alignment",
     lambda: (misaligned(ones((4, 8))), ones((8, 4)).t(), misaligned(ones(8))),
     "Check failed: residual.is_contiguous() "),
]


@pytest.mark.parametrize("case, make, text", CHECKS, ids=[c[0] for c in CHECKS])
def test_failed_check_raises_its_text_and_launches_nothing(case, make, text, launches):
    x, residual, weight = make()
    before = (x.clone(), residual.clone())
    with pytest.raises(RuntimeError) as error:
        kalo_norm.fused_add_rms_norm(x, residual, weight)
    assert text in str(error.value)
    assert launches() == []
    assert torch.equal(x, before[0]) and torch.equal(residual, before[1])


@pytest.mark.parametrize("hidden", [8, 7], ids=["width-8 branch", "width-0 branch"])
def test_double_input_names_the_dispatch_and_the_type(hidden, launches):
    x = torch.ones(2, hidden, dtype=torch.float64)
    with pytest.raises(RuntimeError,
                       match="\"fused_add_rms_norm_kernel\" not implemented for 'Double'"):
        kalo_norm.fused_add_rms_norm(x, x.clone(), torch.ones(hidden, dtype=torch.float64))
    assert launches() == []


def _meta(*shapes):
    return tuple(torch.empty(s, device="meta") for s in shapes)


REFUSALS = [
    ("input a transposed 3-D view", lambda: (ones((3, 2, 8)).transpose(0, 1), ones((2, 3, 8)), ones(8)),
     r"the rows of input \(sizes \[2, 3, 8\], strides \[8, 16, 1\]\) are not rows of unit stride"),
    ("2-D input with last stride 2", lambda: (ones((4, 16))[:, ::2], ones((4, 8)), ones(8)),
     "are not rows of unit stride evenly spaced"),
    ("3-D input with last stride 3", lambda: (ones((2, 8, 3)).transpose(1, 2), ones((2, 3, 8)), ones(8)),
     "are not rows of unit stride evenly spaced"),
    ("residual too small", lambda: (ones((3, 8)), ones((23,)), ones(8)),
     "residual holds 23 elements, fewer than the 24"),
    ("weight too small", lambda: (ones((3, 8)), ones((3, 8)), ones(7)),
     "weight holds 7 elements, fewer than the 8"),
    ("residual on another device", lambda: (ones((3, 8)), torch.empty(3, 8, device="meta"), ones(8)),
     "residual is on meta but input is on cpu"),
    ("weight on another device", lambda: (ones((3, 8)), ones((3, 8)), torch.empty(8, device="meta")),
     "weight is on meta but input is on cpu"),
    ("all on a device the simulated GPU cannot address", lambda: _meta((3, 8), (3, 8), (8,)),
     "cannot be used"),
    ("rows longer than the kernels can index", lambda: _meta((1, 2**31), (1, 2**31), (2**31,)),
     "rows of 2147483648 elements are longer than the 2147482624"),
    ("more rows than a launch holds", lambda: _meta((2**31, 1), (2**31, 1), (1,)),
     "2147483648 rows are more than the 2147483647"),
    ("input misaligned", lambda: (misaligned(rows((3, 8), torch.float32)), ones((3, 8)), ones(8)),
     "fused_add_rms_norm: input starts at 0x[0-9a-f]+, not a multiple of its element size of 4 bytes"),
    ("residual misaligned", lambda: (ones((3, 8)), misaligned(rows((3, 8), torch.float32)), ones(8)),
     "fused_add_rms_norm: residual starts at 0x[0-9a-f]+, not a multiple of its element size of 4 bytes"),
    ("bfloat16 weight misaligned",
     lambda: (ones((3, 8), BF16), ones((3, 8), BF16), misaligned(ones(8, BF16))),
     "fused_add_rms_norm: weight starts at 0x[0-9a-f]+, not a multiple of its element size of 2 bytes"),
    ("devices before the alignment",
     lambda: (misaligned(ones((3, 8))), ones((3, 8)), torch.empty(8, device="meta")),
     "weight is on meta but input is on cpu"),
]


@pytest.mark.parametrize("case, make, text", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_unsafe_calls_are_refused_before_any_launch(case, make, text, launches):
    x, residual, weight = make()
    before = [t.clone() for t in (x, residual) if t.device.type == "cpu"]
    with pytest.raises(RuntimeError, match=text):
        kalo_norm.fused_add_rms_norm(x, residual, weight)
    assert launches() == []
    after = [t for t in (x, residual) if t.device.type == "cpu"]
    assert all(torch.equal(a, b) for a, b in zip(after, before))


ACCEPTED_LAYOUTS = [
    # is_contiguous() ignores the stride of a dimension of size 1, which is
    # then not the distance between rows.
    ("contiguous, second-to-last dimension of size 1",
     lambda: rows((1, 4, 64), torch.float32).transpose(0, 1)),
    ("3-D column slice whose rows are evenly spaced",
     lambda: rows((2, 3, 72), torch.float32)[..., :64]),
    ("contiguous, rows of one element with any last stride",
     lambda: rows((1, 6), torch.float32).t()),
]


@pytest.mark.parametrize("case, make", ACCEPTED_LAYOUTS, ids=[c[0] for c in ACCEPTED_LAYOUTS])
def test_inputs_whose_rows_are_evenly_spaced_are_accepted(case, make):
    x = make()
    hidden = x.shape[-1]
    residual = rows(x.shape, torch.float32, seed=2).contiguous()
    w = gains(hidden, torch.float32)
    x0, r0 = run(x, residual, w)
    expected_x, expected_r = ref.fused_add_rms_norm(
        x0.reshape(-1, hidden), r0.reshape(-1, hidden), w, 1e-6, vector=hidden % 8 == 0)
    ref.assert_bitwise_equal(residual.reshape(-1, hidden), expected_r)
    ref.assert_bitwise_equal(x.reshape(-1, hidden), expected_x)


def test_zero_columns_return_without_a_launch(launches):
    kalo_norm.fused_add_rms_norm(torch.empty(4, 0), torch.empty(4, 0), torch.empty(0))
    assert launches() == []


@pytest.mark.parametrize("empty", [
    lambda: torch.empty(0, 4096),
    # PyTorch gives a tensor without elements a null data pointer.
    lambda: misaligned(torch.ones(1, 4096))[:0],
], ids=["fresh", "cut from a misaligned buffer"])
def test_no_rows_writes_nothing_and_raises_nothing(empty, launches):
    kalo_norm.fused_add_rms_norm(empty(), empty(), torch.ones(4096))
    assert [l.status for l in launches()] in ([], ["refused"])


def test_one_dimensional_input_is_pytorchs_dimension_error(launches):
    with pytest.raises(IndexError):
        kalo_norm.fused_add_rms_norm(torch.ones(8), torch.ones(8), torch.ones(8))
    assert launches() == []
