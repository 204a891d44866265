"""kalo_norm.rms_norm: the launcher's checks and geometry, and the kernel's
results bit for bit against the reference."""

import numpy as np
import pytest
import torch

import kalo_norm
import reference as ref
from inputs import DTYPES, rows, gains, ones, misaligned


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("hidden", [1, 100, 1024, 4096, 5000])
@pytest.mark.parametrize("num_rows", [1, 7])
def test_matches_reference_bit_for_bit(dtype, hidden, num_rows, launches):
    x, w = rows((num_rows, hidden), dtype), gains(hidden, dtype)
    out = torch.empty_like(x)
    assert kalo_norm.rms_norm(out, x, w, 1e-5) is None
    ref.assert_bitwise_equal(out, ref.rms_norm(x, w, 1e-5))
    (launch,) = launches()
    assert (launch.status, launch.grid, launch.block, launch.shared_mem) == (
        "ran", (num_rows, 1, 1), (min(hidden, 1024), 1, 1), 0)
    assert launch.kernel == {torch.float32: "rms_norm_kernel<float>",
                             torch.float16: "rms_norm_kernel<c10::Half>",
                             torch.bfloat16: "rms_norm_kernel<c10::BFloat16>"}[dtype]


def test_column_slice_is_read_through_its_row_stride(launches):
    wide = rows((5, 4096 + 24), torch.float32)
    before = wide.clone()
    x = wide[:, :4096]
    w = gains(4096, torch.float32)
    out = torch.empty(5, 4096)
    kalo_norm.rms_norm(out, x, w)
    ref.assert_bitwise_equal(out, ref.rms_norm(x.contiguous(), w, 1e-6))
    assert torch.equal(wide, before)


def test_non_contiguous_3d_input_is_copied_and_left_alone(launches):
    base = rows((3, 2, 256), torch.float16)
    x = base.transpose(0, 1)  # (2, 3, 256), not contiguous
    before, strides = x.clone(), x.stride()
    w = gains(256, torch.float16)
    out = torch.empty(2, 3, 256, dtype=torch.float16)
    kalo_norm.rms_norm(out, x, w)
    expected = ref.rms_norm(x.reshape(6, 256), w, 1e-6).reshape(2, 3, 256)
    ref.assert_bitwise_equal(out, expected)
    assert x.stride() == strides and torch.equal(x, before)
    (launch,) = launches()
    assert launch.grid == (6, 1, 1) and launch.block == (256, 1, 1)


def test_rows_are_found_past_a_dimension_of_size_1(launches):
    # Contiguous, so not copied; but the second-to-last dimension has size 1
    # and a stride (here 4 * 256) that is not the distance between rows.
    x = rows((1, 4, 256), torch.float32).transpose(0, 1)
    assert x.is_contiguous() and x.stride(-2) != 256
    w = gains(256, torch.float32)
    out = torch.empty(4, 1, 256)
    kalo_norm.rms_norm(out, x, w)
    ref.assert_bitwise_equal(out.reshape(4, 256), ref.rms_norm(x.reshape(4, 256), w, 1e-6))
    assert launches()[0].grid == (4, 1, 1)


def test_misaligned_3d_input_is_copied_and_so_accepted(launches):
    # The kernel gets the contiguous copy, which PyTorch allocates aligned.
    x = misaligned(rows((3, 2, 64), torch.float32)).transpose(0, 1)
    assert x.data_ptr() % 4 != 0 and not x.is_contiguous()
    w = gains(64, torch.float32)
    out = torch.empty(2, 3, 64)
    kalo_norm.rms_norm(out, x, w)
    ref.assert_bitwise_equal(out, ref.rms_norm(x.reshape(6, 64), w, 1e-6).reshape(2, 3, 64))
    assert [l.status for l in launches()] == ["ran"]


def test_3d_input_with_last_stride_not_one_passes_through_the_copy():
    base = rows((2, 64, 3), torch.float32)
    x = base.transpose(1, 2)  # (2, 3, 64), last stride 3
    w = gains(64, torch.float32)
    out = torch.empty(2, 3, 64)
    kalo_norm.rms_norm(out, x, w)
    ref.assert_bitwise_equal(out, ref.rms_norm(x.reshape(6, 64), w, 1e-6).reshape(2, 3, 64))


@pytest.mark.parametrize("empty", [
    lambda: torch.empty(0, 4096),
    # PyTorch gives a tensor without elements a null data pointer.
    lambda: misaligned(torch.ones(1, 4096))[:0],
], ids=["fresh", "cut from a misaligned buffer"])
def test_no_rows_writes_nothing_and_raises_nothing(empty, launches):
    x = empty()
    kalo_norm.rms_norm(empty(), x, torch.ones(4096))
    assert [l.status for l in launches()] in ([], ["refused"])


def test_zero_columns_return_without_a_launch(launches):
    kalo_norm.rms_norm(torch.empty(4, 0), torch.empty(4, 0), torch.empty(0))
    assert launches() == []


@pytest.mark.parametrize("hidden, block", [(100, 100), (1024, 1024), (4096, 1024)])
def test_block_is_the_row_capped_at_1024(hidden, block, launches):
    kalo_norm.rms_norm(torch.empty(300, hidden), torch.ones(300, hidden), torch.ones(hidden))
    assert launches()[0].block == (block, 1, 1)


def test_eps_default_and_keyword():
    x, w = rows((3, 64), torch.float32), gains(64, torch.float32)
    results = {}
    for name, call in {
        "default": lambda o: kalo_norm.rms_norm(o, x, w),
        "positional": lambda o: kalo_norm.rms_norm(o, x, w, 0.5),
        "keyword": lambda o: kalo_norm.rms_norm(output=o, input=x, weight=w, eps=0.5),
    }.items():
        results[name] = torch.empty_like(x)
        call(results[name])
    ref.assert_bitwise_equal(results["default"], ref.rms_norm(x, w, 1e-6))
    ref.assert_bitwise_equal(results["positional"], ref.rms_norm(x, w, 0.5))
    ref.assert_bitwise_equal(results["keyword"], results["positional"])


def test_default_eps_reaches_the_kernel_as_the_nearest_float():
    # With an all-zero row, every output is 0 * rsqrt(eps) = 0 unless eps is
    # 0; a one-element row x gives x * rsqrt(x*x + eps) exactly.
    x = torch.tensor([[1e-3]])
    out = torch.empty_like(x)
    kalo_norm.rms_norm(out, x, torch.ones(1))
    eps32 = np.float32(1e-6)
    assert eps32.view(np.uint32) == 0x358637BD
    expected = ref.f32(ref.f32(1e-3) * ref.rsqrt(ref.f32(ref.f32(1e-3) ** 2) + eps32))
    assert out.item() == float(expected)


@pytest.mark.parametrize("row, eps, expect", [
    ([3.0, 4.0], 0.0, [0.8485281, 1.1313709]),
    ([0.0, 0.0], 1e-6, [0.0, 0.0]),
    ([0.0, 0.0], 0.0, [np.nan, np.nan]),
    ([1.0, np.nan], 1e-6, [np.nan, np.nan]),
    ([1.0, np.inf], 1e-6, [0.0, np.nan]),
    ([3e38, 3e38], 1e-6, [0.0, 0.0]),
    ([1.0, 1.0], -2.0, [np.nan, np.nan]),
])
def test_special_rows(row, eps, expect):
    x = torch.tensor([row])
    out = torch.empty_like(x)
    kalo_norm.rms_norm(out, x, torch.ones(2), eps)
    np.testing.assert_allclose(out[0].numpy(), np.array(expect, dtype=np.float32), rtol=1e-6)
    ref.assert_bitwise_equal(out.nan_to_num(7.0), ref.rms_norm(x, torch.ones(2), eps).nan_to_num(7.0))


def test_half_scaled_value_is_rounded_before_the_weight():
    x = torch.tensor([[1.0, 2.0, 3.0]], dtype=torch.float16)
    out = torch.empty_like(x)
    kalo_norm.rms_norm(out, x, torch.ones(3, dtype=torch.float16), 0.0)
    s = ref.rsqrt(ref.f32(14.0) / ref.f32(3.0))
    expected = (torch.tensor([1.0, 2.0, 3.0]) * float(s)).to(torch.float16)
    assert torch.equal(out[0], expected)


# --- refused calls: the launcher's checks, in their order -------------------

CHECKS = [
    ("output not contiguous", lambda: (ones((8, 4)).t(), ones((4, 8)), ones(8)),
     "Check failed: output.is_contiguous() "),
    ("output checked before weight", lambda: (ones((8, 4)).t(), ones((4, 8)), ones(16)[::2]),
     "Check failed: output.is_contiguous() "),
    ("weight not contiguous", lambda: (ones((4, 8)), ones((4, 8)), ones(16)[::2]),
     "Check failed: weight.is_contiguous() "),
    ("2-D input with last stride 2", lambda: (ones((4, 8)), ones((4, 16))[:, ::2], ones(8)),
     "Check failed: input.stride(-1) == 1 "),
    ("output's layout before a misaligned input",
     lambda: (ones((8, 4)).t(), misaligned(ones((4, 8))), ones(8)),
     "Check failed: output.is_contiguous() "),
]


@pytest.mark.parametrize("case, make, text", CHECKS, ids=[c[0] for c in CHECKS])
def test_failed_check_raises_its_text_and_launches_nothing(case, make, text, launches):
    output, x, weight = make()
    before = output.clone()
    with pytest.raises(RuntimeError) as error:
        kalo_norm.rms_norm(output, x, weight)
    assert text in str(error.value)
    assert launches() == [] and torch.equal(output, before)


def test_double_input_names_the_dispatch_and_the_type(launches):
    x = torch.ones(2, 8, dtype=torch.float64)
    with pytest.raises(RuntimeError, match="\"rms_norm_kernel\" not implemented for 'Double'"):
        kalo_norm.rms_norm(torch.empty_like(x), x, torch.ones(8, dtype=torch.float64))
    assert launches() == []


@pytest.mark.parametrize("output, weight", [
    (torch.empty(2, 8, dtype=torch.float16), torch.ones(8)),
    (torch.empty(2, 8), torch.ones(8, dtype=torch.bfloat16)),
])
def test_element_type_mismatch_is_pytorchs_error(output, weight, launches):
    with pytest.raises(RuntimeError, match="expected scalar type"):
        kalo_norm.rms_norm(output, torch.ones(2, 8), weight)
    assert [l for l in launches() if l.status == "ran"] == []


def test_one_dimensional_input_is_pytorchs_dimension_error(launches):
    with pytest.raises(IndexError):
        kalo_norm.rms_norm(torch.empty(8), torch.ones(8), torch.ones(8))
    assert launches() == []


REFUSALS = [
    ("output too small", lambda: (torch.empty(3, 7), torch.ones(3, 8), torch.ones(8)),
     "output holds 21 elements, fewer than the 24"),
    ("weight too small", lambda: (torch.empty(3, 8), torch.ones(3, 8), torch.ones(7)),
     "weight holds 7 elements, fewer than the 8"),
    ("output on another device", lambda: (torch.empty(3, 8, device="meta"), torch.ones(3, 8), torch.ones(8)),
     "output is on meta but input is on cpu"),
    ("weight on another device", lambda: (torch.empty(3, 8), torch.ones(3, 8), torch.ones(8, device="meta")),
     "weight is on meta but input is on cpu"),
    ("all on a device the simulated GPU cannot address",
     lambda: tuple(torch.empty(s, device="meta") for s in [(3, 8), (3, 8), (8,)]),
     "cannot be used"),
    ("rows longer than the kernels can index",
     lambda: tuple(torch.empty(s, device="meta") for s in [(1, 2**31), (1, 2**31), (2**31,)]),
     "rows of 2147483648 elements are longer than the 2147482624"),
    ("more rows than a launch holds",
     lambda: tuple(torch.empty(s, device="meta") for s in [(2**31, 1), (2**31, 1), (1,)]),
     "2147483648 rows are more than the 2147483647"),
    ("output misaligned", lambda: (misaligned(torch.zeros(3, 8)), torch.ones(3, 8), torch.ones(8)),
     "rms_norm: output starts at 0x[0-9a-f]+, not a multiple of its element size of 4 bytes"),
    ("input misaligned", lambda: (torch.zeros(3, 8), misaligned(torch.ones(3, 8)), torch.ones(8)),
     "rms_norm: input starts at 0x[0-9a-f]+, not a multiple of its element size of 4 bytes"),
    ("half weight misaligned", lambda: (torch.zeros(3, 8, dtype=torch.float16),
                                        torch.ones(3, 8, dtype=torch.float16),
                                        misaligned(torch.ones(8, dtype=torch.float16))),
     "rms_norm: weight starts at 0x[0-9a-f]+, not a multiple of its element size of 2 bytes"),
    ("misaligned column slice, not copied",
     lambda: (torch.zeros(3, 8), misaligned(torch.ones(3, 16))[:, :8], torch.ones(8)),
     "rms_norm: input starts at 0x[0-9a-f]+, not a multiple"),
    ("weight's size before input's alignment",
     lambda: (torch.zeros(3, 8), misaligned(torch.ones(3, 8)), torch.ones(7)),
     "weight holds 7 elements, fewer than the 8"),
]


@pytest.mark.parametrize("case, make, text", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_unsafe_calls_are_refused_before_any_launch(case, make, text, launches):
    output, x, weight = make()
    before = output.clone() if output.device.type == "cpu" else None
    with pytest.raises(RuntimeError, match=text):
        kalo_norm.rms_norm(output, x, weight)
    assert launches() == []
    if before is not None:
        # Bit for bit: an output from torch.empty may hold NaN.
        ref.assert_bitwise_equal(output, before)
