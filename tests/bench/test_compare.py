"""bench/compare.py's two sides of each case compute the same thing: on
identical fresh tensors, kalo's call and PyTorch's call give the same result.
Nothing here is timed."""

import pathlib
import sys

import pytest
import torch

import _kalo_norm_native  # noqa: F401  (the benchmark's quantising rows need it)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
import compare  # noqa: E402  (the benchmark script, from bench/)

ROWS = 3
TOLERANCES = {torch.float32: dict(rtol=1e-5, atol=1e-5),
              torch.bfloat16: dict(rtol=2e-2, atol=2e-2)}
# One float8_e4m3fn step is 1/8 of the value, or 2^-9 among the subnormals.
FP8_TOLERANCE = dict(rtol=0.13, atol=2.0 ** -8)

CASES = ([(compare.norm_operations, compare.NORM_OPS, compare.HIDDEN[0])]
         + [(compare.activation_operations, compare.ACTIVATION_OPS, compare.D[0])])


def as_tuple(result):
    return result if isinstance(result, tuple) else (result,)


@pytest.mark.parametrize("dtype", list(compare.DTYPES.values()), ids=list(compare.DTYPES))
@pytest.mark.parametrize("builder, names, size", CASES, ids=["norm", "activation"])
def test_both_sides_agree(builder, names, size, dtype):
    kalo_ops = builder(dtype, ROWS, size)
    torch_ops = builder(dtype, ROWS, size)
    assert [op[0] for op in kalo_ops] == names
    for (name, kalo_call, _), (_, _, torch_call) in zip(kalo_ops, torch_ops):
        ours, theirs = as_tuple(kalo_call()), as_tuple(torch_call())
        assert len(ours) == len(theirs)
        for a, b in zip(ours, theirs):
            assert a.shape == b.shape and a.dtype == b.dtype, name
            if a.dtype == compare.FP8:
                torch.testing.assert_close(a.float(), b.float(), **FP8_TOLERANCE, msg=name)
            else:
                torch.testing.assert_close(a, b, **TOLERANCES[dtype], msg=name)


def test_markdown_table_has_a_line_per_case():
    results = [dict(op=op, dtype="float32", rows=1, size=576, threads=t,
                    kalo_us=2.0, torch_us=1.0, ratio=2.0)
               for op in compare.OP_ORDER for t in (1, 4)]
    lines = compare.format_table(results, markdown=True).splitlines()
    assert len(lines) == 2 + len(results)
    assert all(line.count("|") == len(compare.COLUMNS) + 1 for line in lines)
