"""A short demonstration of kalo_norm and kalo_activation on the simulated
GPU, each result set beside PyTorch's own float32 computation."""

import torch
import torch.nn.functional as F

import kalo_activation
import kalo_norm


def show(name, ours, expected):
    diff = (ours.float() - expected).abs().max().item()
    print(f"{name:34} first {ours.flatten()[:3].tolist()}  largest difference {diff:.3g}")


torch.manual_seed(0)
hidden, rows = 4096, 4
x = torch.randn(rows, hidden, dtype=torch.bfloat16)
residual = torch.randn(rows, hidden, dtype=torch.bfloat16)
weight = (torch.rand(hidden) + 0.5).to(torch.bfloat16)
print(f"{rows} token rows of {hidden} bfloat16 elements")

out = torch.empty_like(x)
kalo_norm.rms_norm(out, x, weight)
show("rms_norm", out, F.rms_norm(x.float(), (hidden,), weight.float(), 1e-6))

summed = (x.float() + residual.float())
h, r = x.clone(), residual.clone()
kalo_norm.fused_add_rms_norm(h, r, weight)
show("fused_add_rms_norm: residual", r, summed)
show("fused_add_rms_norm: normalised", h, F.rms_norm(summed, (hidden,), weight.float(), 1e-6))

d = 11008
gate_up = torch.randn(rows, 2 * d, dtype=torch.bfloat16)
a, b = gate_up.float()[:, :d], gate_up.float()[:, d:]
print(f"{rows} rows of gate and up halves, d = {d}")
for name, call, expected in [
    ("silu_and_mul", kalo_activation.silu_and_mul, F.silu(a) * b),
    ("gelu_and_mul", kalo_activation.gelu_and_mul, F.gelu(a) * b),
    ("act_and_mul('gelu_tanh')",
     lambda o, i: kalo_activation.act_and_mul(o, i, "gelu_tanh"),
     F.gelu(a, approximate="tanh") * b),
]:
    result = torch.empty(rows, d, dtype=torch.bfloat16)
    call(result, gate_up)
    show(name, result, expected)
