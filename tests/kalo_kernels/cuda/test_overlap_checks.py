"""The refusal of written tensors that share memory, with themselves or with
another argument, by every entry point; and the calls that write a tensor in
the place of another, which stay allowed where the kernel's result is well
defined."""

import numpy as np
import pytest
import torch

import _kalo_norm_native as native
import kalo_activation
import kalo_norm
import reference as ref
from inputs import rows, gains

FP8 = torch.float8_e4m3fn
EPS = 1e-6


def codes(t):
    return t.view(torch.uint8)


def buffer(n, seed=0):
    return rows((n,), torch.float32, seed)


def strided(buf, shape, row_stride, offset=0):
    return torch.as_strided(buf, shape, (row_stride, 1), offset)


# --- refused and allowed cases, one table -----------------------------------

def fused_input_expanded():
    base = torch.randn(64)
    return (lambda: kalo_norm.fused_add_rms_norm(base.clone().expand(4, 64), torch.randn(4, 64),
                                                 torch.ones(64)))


def rms_norm_call(out_at, input_at, weight_at):
    def call():
        buf = buffer(64)
        out = buf[out_at:out_at + 24].view(3, 8)
        x = buf[input_at:input_at + 24].view(3, 8)
        w = buf[weight_at:weight_at + 8] if weight_at is not None else gains(8, torch.float32)
        kalo_norm.rms_norm(out, x, w)
    return call


def fused_call(make):
    def call():
        x, residual, weight = make()
        kalo_norm.fused_add_rms_norm(x, residual, weight)
    return call


def fused_fp8_call(make):
    def call():
        out, x, residual, weight, scale = make()
        native.fused_add_rms_norm_static_fp8_quant(out, x, residual, weight, scale, EPS)
    return call


def plain_fp8_call(make):
    def call():
        out, x, weight, scale = make()
        native.rms_norm_static_fp8_quant(out, x, weight, scale, EPS)
    return call


def activation_out_at(offset):
    def call():
        x = buffer(64).view(4, 16)
        kalo_activation.silu_and_mul(x.view(-1)[offset:offset + 32].view(4, 8), x)
    return call


REFUSED = [
    ("fused_add_rms_norm: an expanded input", fused_input_expanded(),
     r"fused_add_rms_norm: input is written, but some of its elements share an address "
     r"\(sizes \[4, 64\], strides \[0, 1\]\)"),
    ("fused_add_rms_norm: input rows closer than their length", fused_call(lambda: (
        strided(buffer(64), (4, 8), 4), torch.zeros(4, 8), torch.ones(8))),
     "input is written, but some of its elements share an address"),
    ("rms_norm: output partly over input", rms_norm_call(4, 0, None),
     "rms_norm: output, which is written, overlaps input in memory"),
    ("rms_norm: input partly over output's end", rms_norm_call(0, 20, None),
     "rms_norm: output, which is written, overlaps input in memory"),
    ("rms_norm: weight inside output", rms_norm_call(0, 32, 20),
     "rms_norm: output, which is written, overlaps weight in memory"),
    ("fused_add_rms_norm: input and residual one tensor", fused_call(lambda: (
        (x := buffer(24).view(3, 8)), x, torch.ones(8))),
     "fused_add_rms_norm: input, which is written, is the same memory as residual, which "
     "this operation cannot take in place"),
    ("fused_add_rms_norm: residual over a row of a column-slice input", fused_call(lambda: (
        (wide := buffer(96).view(4, 24))[:, :8], wide.view(-1)[4:36].view(4, 8), torch.ones(8))),
     "fused_add_rms_norm: input, which is written, overlaps residual in memory"),
    ("fused_add_rms_norm: residual written over the weight", fused_call(lambda: (
        torch.ones(1, 8), (r := buffer(8).view(1, 8)), r.view(8))),
     "residual, which is written, is the same memory as weight"),
    ("rms_norm_static_fp8_quant: codes over the input's bytes", plain_fp8_call(lambda: (
        (x := buffer(16).view(2, 8)).view(-1).view(torch.uint8)[:16].view(FP8).view(2, 8), x,
        torch.ones(8), torch.tensor([0.5]))),
     "rms_norm_static_fp8_quant: out, which is written, overlaps input in memory"),
    ("rms_norm_static_fp8_quant: codes over the scale", plain_fp8_call(lambda: (
        (s := torch.zeros(4)).view(torch.uint8)[4:12].view(FP8).view(1, 8),
        torch.ones(1, 8), torch.ones(8), s[1:2])),
     "out, which is written, overlaps scale in memory"),
    ("fused fp8: codes over the residual", fused_fp8_call(lambda: (
        (r := torch.zeros(2, 8)).view(-1).view(torch.uint8)[8:24].view(FP8).view(2, 8),
        torch.ones(2, 8), r, torch.ones(8), torch.tensor([1.0]))),
     "fused_add_rms_norm_static_fp8_quant: out, which is written, overlaps residual in memory"),
    ("fused fp8: residual written over the weight", fused_fp8_call(lambda: (
        torch.zeros(1, 8, dtype=FP8), torch.ones(1, 8), (r := torch.zeros(1, 8)),
        r.view(8), torch.tensor([1.0]))),
     "residual, which is written, is the same memory as weight"),
    ("silu_and_mul: out inside input", activation_out_at(0),
     "silu_and_mul: out, which is written, overlaps input in memory"),
    ("silu_and_mul: out over input's end", activation_out_at(32),
     "silu_and_mul: out, which is written, overlaps input in memory"),
]


@pytest.mark.parametrize("case, call, text", REFUSED, ids=[c[0] for c in REFUSED])
def test_written_tensors_sharing_memory_are_refused_before_any_launch(case, call, text, launches):
    with pytest.raises(RuntimeError, match=text):
        call()
    assert launches() == []


def test_a_refused_overlap_changes_nothing():
    buf = buffer(64)
    before = buf.clone()
    with pytest.raises(RuntimeError, match="overlaps"):
        kalo_norm.fused_add_rms_norm(buf[:24].view(3, 8), buf[16:40].view(3, 8), torch.ones(8))
    assert torch.equal(buf, before)


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_rms_norm_in_place(dtype):
    x, w = rows((5, 40), dtype), gains(40, dtype)
    expected = ref.rms_norm(x, w, EPS)
    kalo_norm.rms_norm(x, x, w)
    ref.assert_bitwise_equal(x, expected)


def test_rms_norm_of_one_row_into_its_weight():
    x, w = rows((1, 16), torch.float32), gains(16, torch.float32)
    expected = ref.rms_norm(x, w, EPS)
    kalo_norm.rms_norm(w.view(1, 16), x, w)
    ref.assert_bitwise_equal(w.view(1, 16), expected)


@pytest.mark.parametrize("hidden", [16, 13], ids=["vector body", "scalar body"])
def test_fused_add_rms_norm_of_one_row_over_its_weight(hidden):
    x, r, w = rows((1, hidden), torch.float32), rows((1, hidden), torch.float32, 3), None
    w = x.view(hidden)
    expected_x, expected_r = ref.fused_add_rms_norm(x.clone(), r, x.clone().view(hidden), EPS,
                                                    vector=hidden % 8 == 0)
    kalo_norm.fused_add_rms_norm(x, r, w)
    ref.assert_bitwise_equal(x, expected_x)
    ref.assert_bitwise_equal(r, expected_r)


@pytest.mark.parametrize("hidden", [16, 13], ids=["vector body", "scalar body"])
def test_fused_fp8_adds_in_place_when_residual_is_input(hidden):
    x = rows((3, hidden), torch.bfloat16)
    w, scale = gains(hidden, torch.bfloat16), torch.tensor([0.25])
    expected_codes, expected_r = ref.fused_add_rms_norm_static_fp8_quant(
        x.clone(), x.clone(), w, 0.25, EPS, vector=hidden % 8 == 0)
    out = torch.zeros(3, hidden, dtype=FP8)
    native.fused_add_rms_norm_static_fp8_quant(out, x, x, w, scale, EPS)
    assert torch.equal(codes(out), codes(expected_codes))
    ref.assert_bitwise_equal(x, expected_r)


def test_a_residual_between_the_rows_of_a_column_slice_is_its_own_memory():
    # Rows of 8 at a pitch of 24: the 16 elements after the first row are
    # free, and a residual of two rows fits there.
    wide = buffer(48).view(2, 24)
    x, residual = wide[:, :8], wide.view(-1)[8:24].view(2, 8)
    w = gains(8, torch.float32)
    expected_x, expected_r = ref.fused_add_rms_norm(x.clone(), residual.clone(), w, EPS)
    kalo_norm.fused_add_rms_norm(x, residual, w)
    ref.assert_bitwise_equal(x, expected_x)
    ref.assert_bitwise_equal(residual, expected_r)


def test_an_expanded_input_that_is_only_read_is_allowed():
    x = rows((1, 32), torch.float32).expand(4, 32)
    w = gains(32, torch.float32)
    out = torch.empty(4, 32)
    kalo_norm.rms_norm(out, x, w)
    ref.assert_bitwise_equal(out, ref.rms_norm(x.contiguous(), w, EPS))


# --- a seeded fuzz against a model of the bytes each kernel addresses -------

def addressed(t, rows=1, length=None, pitch=0):
    """The byte addresses of `rows` rows of `length` elements of t, `pitch`
    elements apart: what a kernel reads or writes of it."""
    size = t.element_size()
    length = t.numel() if length is None else length
    starts = t.data_ptr() + np.arange(rows, dtype=np.int64) * pitch * size
    return (starts[:, None] + np.arange(length * size, dtype=np.int64)).ravel()


# Per entry point: which written argument may be exactly which other one.
SAME_ALLOWED = {
    "rms_norm": {("output", "input"), ("output", "weight")},
    "fused_add_rms_norm": {("input", "weight")},
    "rms_norm_static_fp8_quant": set(),
    "fused_add_rms_norm_static_fp8_quant": {("residual", "input")},
    "silu_and_mul": set(),
}


def model_refuses(name, args):
    """args: {role: (bytes, written)}. Whether some written argument shares
    a byte with itself or another argument, other than an allowed sameness."""
    for w, (w_bytes, written) in args.items():
        if not written:
            continue
        if len(np.unique(w_bytes)) < len(w_bytes):
            return True
        for o, (o_bytes, _) in args.items():
            if o == w or not np.intersect1d(w_bytes, o_bytes).size:
                continue
            same = np.array_equal(w_bytes, o_bytes)
            if not (same and ({(w, o), (o, w)} & SAME_ALLOWED[name])):
                return True
    return False


class Fuzz:
    """Tensors for one call: each a view at a random place of one buffer
    of floats, or a tensor of its own."""

    def __init__(self, rng, size=160):
        self.rng = rng
        self.buf = buffer(size, seed=int(rng.integers(1 << 30)))

    def dense(self, numel, shape, dtype=torch.float32, fresh=0.4):
        if self.rng.random() < fresh:
            return rows(shape, torch.float32, seed=int(self.rng.integers(1 << 30))).to(dtype)
        if dtype == FP8:
            at = int(self.rng.integers(0, self.buf.numel() * 4 - numel + 1))
            return self.buf.view(torch.uint8)[at:at + numel].view(FP8).view(shape)
        at = int(self.rng.integers(0, self.buf.numel() - numel + 1))
        return self.buf[at:at + numel].view(shape)

    def input_rows(self, num_rows, hidden):
        pitch = int(self.rng.choice([hidden, hidden + int(self.rng.integers(1, 9)), 0,
                                     max(1, hidden // 2)]))
        extent = (num_rows - 1) * pitch + hidden
        at = int(self.rng.integers(0, self.buf.numel() - extent + 1))
        return strided(self.buf, (num_rows, hidden), pitch, at), pitch


def fuzz_norm_call(name, rng):
    f = Fuzz(rng)
    num_rows, hidden = int(rng.integers(1, 4)), int(rng.choice([8, 12]))
    n = num_rows * hidden
    x, pitch = f.input_rows(num_rows, hidden)
    x_bytes = addressed(x, num_rows, hidden, pitch)
    weight = f.dense(hidden, (hidden,))
    args = {"input": (x_bytes, name == "fused_add_rms_norm"), "weight": (addressed(weight), False)}
    tensors = {"input": x, "weight": weight}
    if name == "rms_norm":
        tensors["output"] = f.dense(n, (num_rows, hidden))
    if name.startswith("fused"):
        tensors["residual"] = f.dense(n, (num_rows, hidden))
    if name.endswith("fp8_quant"):
        tensors["out"] = f.dense(n, (num_rows, hidden), FP8)
        tensors["scale"] = f.dense(1, (1,))
    for role in ("output", "residual", "out", "scale"):
        if role in tensors:
            args[role] = (addressed(tensors[role]), role != "scale")
    return tensors, args


def run_norm_call(name, t):
    if name == "rms_norm":
        kalo_norm.rms_norm(t["output"], t["input"], t["weight"], EPS)
    elif name == "fused_add_rms_norm":
        kalo_norm.fused_add_rms_norm(t["input"], t["residual"], t["weight"], EPS)
    elif name == "rms_norm_static_fp8_quant":
        native.rms_norm_static_fp8_quant(t["out"], t["input"], t["weight"], t["scale"], EPS)
    else:
        native.fused_add_rms_norm_static_fp8_quant(t["out"], t["input"], t["residual"],
                                                   t["weight"], t["scale"], EPS)


def vector_body(t):
    x, r, w = t["input"], t["residual"], t["weight"]
    return (all(v.data_ptr() % 16 == 0 for v in (x, r, w)) and x.shape[1] % 8 == 0
            and (x.shape[0] == 1 or x.stride(0) % 8 == 0))


def expected_norm_results(name, t):
    """The results, from copies of the arguments taken before the call."""
    c = {k: v.clone() for k, v in t.items()}
    x = c["input"]
    if name == "rms_norm":
        return {"output": ref.rms_norm(x, c["weight"], EPS)}
    if name == "fused_add_rms_norm":
        out, residual = ref.fused_add_rms_norm(x, c["residual"], c["weight"], EPS,
                                               vector=vector_body(t))
        return {"input": out, "residual": residual}
    scale = float(c["scale"])
    if name == "rms_norm_static_fp8_quant":
        return {"out": ref.rms_norm_static_fp8_quant(x, c["weight"], scale, EPS)}
    out, residual = ref.fused_add_rms_norm_static_fp8_quant(
        x, c["residual"], c["weight"], scale, EPS, vector=vector_body(t))
    return {"out": out, "residual": residual}


def bits_of(t):
    return t.contiguous().view(torch.uint8)


@pytest.mark.parametrize("name", ["rms_norm", "fused_add_rms_norm", "rms_norm_static_fp8_quant",
                                  "fused_add_rms_norm_static_fp8_quant"])
def test_fuzz_norm_refuses_exactly_the_overlaps_and_computes_the_rest(name):
    rng = np.random.default_rng(20261230)
    outcomes = {True: 0, False: 0}
    for trial in range(300):
        tensors, args = fuzz_norm_call(name, rng)
        refuse = model_refuses(name, args)
        expected = None if refuse else expected_norm_results(name, tensors)
        snapshot = {k: v.clone() for k, v in tensors.items()}
        try:
            run_norm_call(name, tensors)
        except RuntimeError as e:
            assert refuse, f"trial {trial}: refused without an overlap: {e}"
            assert "written" in str(e), e
            for k, v in tensors.items():
                assert torch.equal(bits_of(v), bits_of(snapshot[k])), (trial, k)
        else:
            assert not refuse, f"trial {trial}: accepted with an overlap: {args.keys()}"
            for role, value in expected.items():
                assert torch.equal(bits_of(tensors[role]), bits_of(value)), (trial, role)
        outcomes[refuse] += 1
    # The fuzz meets both kinds of call.
    assert min(outcomes.values()) > 30, outcomes


def test_fuzz_activation_refuses_exactly_the_overlaps():
    rng = np.random.default_rng(7)
    outcomes = {True: 0, False: 0}
    for trial in range(300):
        f = Fuzz(rng, size=48)
        num_rows, d = int(rng.integers(1, 4)), int(rng.choice([4, 6]))
        x = f.dense(num_rows * 2 * d, (num_rows, 2 * d))
        out = f.dense(num_rows * d, (num_rows, d))
        refuse = model_refuses("silu_and_mul", {"out": (addressed(out), True),
                                                "input": (addressed(x), False)})
        expected = None if refuse else ref.act_and_mul(x.clone(), "silu")
        before = out.clone()
        try:
            kalo_activation.silu_and_mul(out, x)
        except RuntimeError as e:
            assert refuse and "overlaps" in str(e), (trial, e)
            assert torch.equal(bits_of(out), bits_of(before))
        else:
            assert not refuse, trial
            ref.assert_bitwise_equal(out, expected)
        outcomes[refuse] += 1
    assert min(outcomes.values()) > 30, outcomes
