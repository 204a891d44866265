"""Tensors that the kernel tests share: element types, rows and gains from
fixed seeds, and tensors placed off their storage's start."""

import numpy as np
import torch

DTYPES = [torch.float32, torch.float16, torch.bfloat16]
TYPE_NAMES = {torch.float32: "float", torch.float16: "c10::Half",
              torch.bfloat16: "c10::BFloat16"}


def rows(shape, dtype, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(shape, generator=g) * 3).to(dtype)


def gains(hidden, dtype, seed=1):
    g = torch.Generator().manual_seed(seed)
    return (torch.rand(hidden, generator=g) + 0.5).to(dtype)


def ones(shape, dtype=torch.float32):
    return torch.ones(shape, dtype=dtype)


def offset_view(shape, dtype, offset, fill):
    """A tensor of `shape` holding `fill` that starts `offset` elements into
    its storage."""
    n = int(np.prod(shape))
    base = torch.zeros(n + offset, dtype=dtype)
    view = base[offset:].view(shape)
    view.copy_(fill)
    return view


def misaligned(values, by=None):
    """A copy of `values` (not empty) over a foreign byte buffer, starting
    `by` bytes past a 16-byte boundary: by default half an element, at least
    one byte, so off its element alignment unless its elements are bytes."""
    size = values.element_size()
    by = max(1, size // 2) if by is None else by
    nbytes = values.numel() * size
    buffer = torch.zeros(nbytes + 16 + by, dtype=torch.uint8)
    start = -buffer.data_ptr() % 16 + by
    view = torch.frombuffer(buffer[start:start + nbytes].numpy(),
                            dtype=values.dtype).view(values.shape)
    view.copy_(values)
    return view
