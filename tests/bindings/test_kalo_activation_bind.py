"""The Python module kalo_activation: its functions, keywords and docstrings,
and the instances it registers when it is loaded."""

import pytest
import torch

import host_gpu
import kalo_activation as ka
import reference as ref

SIGNATURES = {
    "silu_and_mul": ("(out: torch.Tensor, input: torch.Tensor) -> None", "SiLU and Mul"),
    "gelu_and_mul": ("(out: torch.Tensor, input: torch.Tensor) -> None", "GELU and Mul"),
    "act_and_mul": ("(out: torch.Tensor, input: torch.Tensor, act_mode: str) -> None",
                    "Activation and Mul"),
}


def test_module_holds_the_three_functions_and_nothing_else():
    assert sorted(n for n in vars(ka) if not n.startswith("__")) == sorted(SIGNATURES)
    assert ka.__doc__ is None


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_and_docstring(name):
    signature, doc = SIGNATURES[name]
    assert getattr(ka, name).__doc__ == f"{name}{signature}\n\n{doc}\n"


@pytest.mark.parametrize("name, act_mode", [("silu_and_mul", "silu"), ("gelu_and_mul", "gelu")])
def test_fixed_mode_functions_are_act_and_mul_with_their_mode(name, act_mode, launches):
    x = torch.randn(3, 48, generator=torch.Generator().manual_seed(2)).to(torch.bfloat16)
    via_name, via_mode = torch.empty(3, 24, dtype=torch.bfloat16), torch.empty(3, 24, dtype=torch.bfloat16)
    assert getattr(ka, name)(via_name, x) is None
    ka.act_and_mul(via_mode, x, act_mode)
    ref.assert_bitwise_equal(via_name, via_mode)
    ref.assert_bitwise_equal(via_name, ref.act_and_mul(x, act_mode))
    first, second = launches()
    assert first.kernel == second.kernel


def test_arguments_by_keyword_in_any_order():
    x = torch.randn(2, 16)
    results = [torch.empty(2, 8) for _ in range(3)]
    ka.silu_and_mul(input=x, out=results[0])
    ka.gelu_and_mul(input=x, out=results[1])
    ka.act_and_mul(act_mode="gelu_tanh", input=x, out=results[2])
    for out, act_mode in zip(results, ["silu", "gelu", "gelu_tanh"]):
        ref.assert_bitwise_equal(out, ref.act_and_mul(x, act_mode))


@pytest.mark.parametrize("call", [
    lambda o, x: ka.silu_and_mul(output=o, input=x),
    lambda o, x: ka.act_and_mul(o, x),
    lambda o, x: ka.act_and_mul(o, x, 1),
    lambda o, x: ka.act_and_mul(o, x, mode="silu"),
    lambda o, x: ka.gelu_and_mul(o, x.numpy()),
    lambda o, x: ka.silu_and_mul(o, x, "silu"),
], ids=["keyword output", "no mode", "mode a number", "keyword mode", "numpy input", "extra argument"])
def test_calls_pybind11_cannot_convert_are_rejected_before_any_launch(call, launches):
    out = torch.zeros(2, 4)
    with pytest.raises(TypeError):
        call(out, torch.ones(2, 8))
    assert launches() == [] and not out.any()


def test_no_tanh_function_of_its_own():
    assert not hasattr(ka, "gelu_tanh_and_mul")


def test_nine_instances_registered_at_load_in_one_image():
    assert host_gpu.images("kalo_activation") == 1
    assert host_gpu.kernels("kalo_activation") == [
        f"act_and_mul_kernel<{t}, {act}<{t}>, true>"
        for act in ["silu_kernel", "gelu_kernel", "gelu_tanh_kernel"]
        for t in ["float", "c10::Half", "c10::BFloat16"]]
