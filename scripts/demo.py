"""A short demonstration of kalo_norm on the simulated GPU."""

import torch

import kalo_norm

torch.manual_seed(0)
hidden = 4096
x = torch.randn(4, hidden, dtype=torch.bfloat16)
weight = torch.rand(hidden, dtype=torch.bfloat16) + 0.5
out = torch.empty_like(x)

kalo_norm.rms_norm(out, x, weight)
expected = torch.nn.functional.rms_norm(x.float(), (hidden,), weight.float(), 1e-6)
print("rms_norm, 4 rows of 4096 bfloat16:")
print("  first outputs  ", out[0, :4].tolist())
print("  PyTorch (float)", expected[0, :4].tolist())
print("  largest difference", (out.float() - expected).abs().max().item())
