"""The first launch of each kernel family in a fresh process whose intra-op
threads were running before the modules were loaded: its results are as
exact as any later launch's."""

from textwrap import dedent

import pytest

from child import assert_child_passes

START_POOL = """
    import torch
    torch.set_num_threads(4)
    torch.ones(2048, 2048).add_(1)
"""

# Each family's first launch, on float32 and bfloat16 rows of lengths that
# give uneven blocks (129) and strided rows (1026), checked against the
# reference. x, r and w are rows, residual rows and gains; gated holds rows
# of twice that length.
FAMILIES = {
    "rms_norm": """
        import kalo_norm
        out = torch.empty_like(x)
        kalo_norm.rms_norm(out, x, w, 1e-6)
        ref.assert_bitwise_equal(out, ref.rms_norm(x, w, 1e-6))
    """,
    "fused_add_rms_norm": """
        import kalo_norm
        expected = ref.fused_add_rms_norm(x, r, w, 1e-6)
        kalo_norm.fused_add_rms_norm(x, r, w, 1e-6)
        ref.assert_bitwise_equal(x, expected[0])
        ref.assert_bitwise_equal(r, expected[1])
    """,
    "rms_norm_static_fp8_quant": """
        import _kalo_norm_native as native
        out = torch.empty(x.shape, dtype=torch.float8_e4m3fn)
        native.rms_norm_static_fp8_quant(out, x, w, torch.tensor([0.05]), 1e-6)
        ref.assert_bitwise_equal(out, ref.rms_norm_static_fp8_quant(x, w, 0.05, 1e-6))
    """,
    "fused_add_rms_norm_static_fp8_quant": """
        import _kalo_norm_native as native
        out = torch.empty(x.shape, dtype=torch.float8_e4m3fn)
        codes, residual = ref.fused_add_rms_norm_static_fp8_quant(x, r, w, 0.05, 1e-6)
        native.fused_add_rms_norm_static_fp8_quant(out, x, r, w, torch.tensor([0.05]), 1e-6)
        ref.assert_bitwise_equal(out, codes)
        ref.assert_bitwise_equal(r, residual)
    """,
    **{f"act_and_mul {mode}": f"""
        import kalo_activation
        out = torch.empty_like(x)
        kalo_activation.act_and_mul(out, gated, "{mode}")
        ref.assert_bitwise_equal(out, ref.act_and_mul(gated, "{mode}"))
    """ for mode in ["silu", "gelu", "gelu_tanh"]},
}


@pytest.mark.parametrize("dtype", ["float32", "bfloat16"])
@pytest.mark.parametrize("hidden", [129, 1026])
@pytest.mark.parametrize("family", FAMILIES)
def test_first_launch_in_a_fresh_process_is_exact(family, hidden, dtype):
    assert_child_passes(dedent(START_POOL) + dedent(f"""
        import reference as ref
        from inputs import rows, gains
        x = rows((8, {hidden}), torch.{dtype})
        r = rows((8, {hidden}), torch.{dtype}, seed=2)
        w = gains({hidden}, torch.{dtype})
        gated = rows((8, 2 * {hidden}), torch.{dtype}, seed=3)
    """) + dedent(FAMILIES[family]))
