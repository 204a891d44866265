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
