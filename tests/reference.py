"""Independent references for the kernels, written from their definitions
with NumPy float32 arithmetic (one rounding per operation, nothing fused) and
PyTorch's own conversions to half and bfloat16."""

import math
from fractions import Fraction

import numpy as np
import torch

WAVEFRONT = 64
MAX_BLOCK = 1024

f32 = np.float32


def bits(t):
    """A tensor's bit patterns, so that equality is bit-for-bit."""
    view = {torch.float32: torch.int32, torch.float16: torch.int16,
            torch.bfloat16: torch.int16, torch.float8_e4m3fn: torch.uint8}
    return t.contiguous().view(view[t.dtype])


def assert_bitwise_equal(actual, expected):
    assert actual.shape == expected.shape and actual.dtype == expected.dtype
    a, e = bits(actual), bits(expected)
    if not torch.equal(a, e):
        diff = (a != e).nonzero()
        first = tuple(diff[0].tolist())
        raise AssertionError(
            f"{len(diff)} of {a.numel()} elements differ; first at {first}: "
            f"{actual[first].item()!r} != {expected[first].item()!r}")


def round_to(values, dtype):
    """float32 values rounded to `dtype` (half and bfloat16 round to nearest
    even), returned as float32 again."""
    t = torch.from_numpy(np.asarray(values, dtype=f32).copy())
    return t.to(dtype).to(torch.float32).numpy()


def rsqrt(v):
    """The float nearest to 1/sqrt(v), decided exactly."""
    v = f32(v)
    if np.isnan(v) or v < 0:
        return f32(np.nan)
    if v == 0:
        return f32(np.copysign(np.inf, v))
    if np.isinf(v):
        return f32(0)
    guess = f32(1 / np.sqrt(np.float64(v)))
    candidates = [np.nextafter(guess, f32(0)), guess, np.nextafter(guess, f32(np.inf))]
    exact_v = Fraction(float(v))
    best = candidates[0]
    for upper in candidates[1:]:
        # 1/sqrt(v) lies above the midpoint m of best and upper when m*m*v < 1.
        m = (Fraction(float(best)) + Fraction(float(upper))) / 2
        if m * m * exact_v < 1:
            best = upper
    return f32(best)


def thread_sums(squares, block):
    """Each thread's running float sum over its columns t, t+B, t+2B, ..."""
    acc = np.zeros(block, dtype=f32)
    for start in range(0, len(squares), block):
        chunk = squares[start:start + block]
        acc[:len(chunk)] = acc[:len(chunk)] + chunk
    return acc


def block_sum(partials):
    """The block reduction: a shuffle-down tree in each 64-lane wavefront,
    then the wavefront totals added in order."""
    partials = np.asarray(partials, dtype=f32)
    total = None
    for first in range(0, len(partials), WAVEFRONT):
        lanes = partials[first:first + WAVEFRONT].copy()
        valid = len(lanes)
        offset = 1
        while offset < WAVEFRONT:
            if offset < valid:
                lanes[:valid - offset] = lanes[:valid - offset] + lanes[offset:valid]
            offset *= 2
        total = lanes[0] if total is None else f32(total + lanes[0])
    return f32(total)


def inverse_rms(total, hidden_size, epsilon):
    mean = f32(f32(total) / f32(hidden_size))
    return rsqrt(f32(mean + f32(epsilon)))


def rms_norm(x, weight, eps, block=None):
    """rms_norm_kernel on the rows of the 2-D tensor x."""
    dtype = x.dtype
    rows = x.to(torch.float32).numpy()
    w = weight.to(torch.float32).numpy()
    hidden = rows.shape[1]
    block = block or min(hidden, MAX_BLOCK)
    out = np.empty_like(rows)
    with np.errstate(all="ignore"):
        for r, row in enumerate(rows):
            s = inverse_rms(block_sum(thread_sums(row * row, block)), hidden, eps)
            y = round_to(row * s, dtype)
            out[r] = round_to(y * w, dtype)
    return torch.from_numpy(out).to(dtype)


# --- fused residual add -----------------------------------------------------

VECTOR = 8


def fused_block(num_tokens, hidden_size):
    """The block of the fused and quantising launches: the row capped at 1024
    threads below 256 rows, at 256 from 256 rows on."""
    return min(hidden_size, MAX_BLOCK if num_tokens < 256 else 256)


def vector_square_sums(row):
    """The float vector body's items: per vector of 8, the squares added in
    pairs, and the four pair sums added in order to 0."""
    squares = row * row
    pairs = (squares[0::2] + squares[1::2]).reshape(-1, VECTOR // 2)
    sums = np.zeros(len(pairs), dtype=f32)
    for k in range(VECTOR // 2):
        sums = sums + pairs[:, k]
    return sums


def added_rows(x, residual):
    """input + residual of 2-D tensors, rounded to their element type, as
    float32 rows."""
    return round_to(x.to(torch.float32).numpy() + residual.to(torch.float32).numpy(), x.dtype)


def inverse_rms_of_rows(z, eps, block, vector=False):
    """Each row's factor s from the block sum of its squares: one item per
    element (the scalar bodies) or per vector of 8 (vector=True)."""
    hidden = z.shape[1]
    with np.errstate(all="ignore"):
        return [inverse_rms(block_sum(thread_sums(
            vector_square_sums(row) if vector else row * row, block)), hidden, eps)
            for row in z]


def fused_add_rms_norm(x, residual, weight, eps, vector=False, block=None):
    """fused_add_rms_norm_kernel on the rows of 2-D tensors: returns the new
    input (the normalised rows) and the new residual (input + residual)."""
    dtype = x.dtype
    z = added_rows(x, residual)
    block = block or fused_block(*z.shape)
    w = weight.to(torch.float32).numpy()
    out = np.empty_like(z)
    with np.errstate(all="ignore"):
        for r, s in enumerate(inverse_rms_of_rows(z, eps, block, vector)):
            y = round_to(z[r] * s, dtype)
            out[r] = round_to(y * w, dtype)
    return torch.from_numpy(out).to(dtype), torch.from_numpy(z).to(dtype)


# --- static FP8 quantisation ------------------------------------------------

FP8_MAX = f32(448)


def inverse_scale(scale):
    with np.errstate(all="ignore"):
        return f32(f32(1) / f32(scale))


def static_fp8_quant(values, inv):
    """e4m3fn codes of float32 values times the inverse scale inv, limited
    to +-448 by minNum then maxNum (so NaN becomes +448), converted by
    PyTorch."""
    with np.errstate(all="ignore"):
        q = f32(inv) * np.asarray(values, dtype=f32)
        c = np.fmax(np.fmin(q, FP8_MAX), -FP8_MAX)
    return torch.from_numpy(np.ascontiguousarray(c, dtype=f32)).to(torch.float8_e4m3fn)


def _quantised_rows(z, dtype, weight, scale, s_values):
    w = weight.to(torch.float32).numpy()
    inv = inverse_scale(scale)
    codes = []
    with np.errstate(all="ignore"):
        for row, s in zip(z, s_values):
            y = round_to(row * s, dtype)
            codes.append(static_fp8_quant(y * w, inv))
    if not codes:
        return torch.empty(z.shape, dtype=torch.float8_e4m3fn)
    return torch.stack(codes)


def rms_norm_static_fp8_quant(x, weight, scale, eps, block=None):
    """rms_norm_static_fp8_quant_kernel on the rows of the 2-D tensor x: the
    codes of (x * s rounded to the element type) * weight, not rounded."""
    rows = x.to(torch.float32).numpy()
    block = block or fused_block(*rows.shape)
    return _quantised_rows(rows, x.dtype, weight, scale,
                           inverse_rms_of_rows(rows, eps, block))


def fused_add_rms_norm_static_fp8_quant(x, residual, weight, scale, eps,
                                        vector=False, block=None):
    """fused_add_rms_norm_static_fp8_quant_kernel on the rows of 2-D tensors:
    returns the codes and the new residual (input + residual)."""
    z = added_rows(x, residual)
    block = block or fused_block(*z.shape)
    codes = _quantised_rows(z, x.dtype, weight, scale,
                            inverse_rms_of_rows(z, eps, block, vector))
    return codes, torch.from_numpy(z).to(x.dtype)


# --- gated activations ------------------------------------------------------

def _erf(v):
    return np.vectorize(math.erf, otypes=[np.float64])(v)


def math32(fn, v):
    """A single-precision math function as the stand-in's library computes
    it: evaluated in double on the float argument, rounded once to float."""
    with np.errstate(all="ignore"):
        return fn(np.asarray(v, dtype=f32).astype(np.float64)).astype(f32)


def silu(v):
    v = np.asarray(v, dtype=f32)
    with np.errstate(all="ignore"):
        return v / (math32(np.exp, -v) + f32(1))


def gelu(v):
    v = np.asarray(v, dtype=f32)
    with np.errstate(all="ignore"):
        f = math32(_erf, v * f32(0.70710677))
        return (v * f32(0.5)) * (f + f32(1))


def gelu_tanh(v):
    v = np.asarray(v, dtype=f32)
    with np.errstate(all="ignore"):
        s = v + ((v * v) * v) * f32(0.044715)
        th = math32(np.tanh, s * f32(0.7978846))
        return (v * f32(0.5)) * (th + f32(1))


ACTIVATIONS = {"silu": silu, "gelu": gelu, "gelu_tanh": gelu_tanh,
               "gelu_pytorch_tanh": gelu_tanh}


def act_and_mul(x, act_mode):
    """act_and_mul_kernel on x, whose last dimension is 2*d: the activation of
    the first half rounded to the element type, times the second half,
    rounded again."""
    dtype = x.dtype
    d = x.shape[-1] // 2
    rows = x.to(torch.float32).reshape(-1, 2 * d).numpy()
    with np.errstate(all="ignore"):
        a = round_to(ACTIVATIONS[act_mode](rows[:, :d]), dtype)
        out = round_to(a * rows[:, d:], dtype)
    return torch.from_numpy(out).to(dtype).reshape(*x.shape[:-1], d)
