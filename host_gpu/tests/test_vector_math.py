"""The array math functions of vector_math.h: SLEEF's vector routines, which
libtorch_cpu exports without making them part of its API, are taken where
they are found, and the scalar forms everywhere else."""

import shutil
import subprocess
from pathlib import Path

import pytest
import torch

import _host_gpu_selftest as selftest
import host_gpu
import vector_routines
from child import assert_child_passes

FUNCTIONS = ["expf", "erff", "tanhf"]


def test_no_strong_reference_to_sleef():
    # A libtorch_cpu without the routines must still let libhost_gpu.so load:
    # its references to them are weak, or it has none.
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("no nm")
    library = Path(host_gpu.__file__).resolve().parent / "libhost_gpu.so"
    listing = subprocess.run([nm, "-D", str(library)], check=True,
                             capture_output=True, text=True).stdout
    kinds = {fields[-1]: fields[-2] for fields in map(str.split, listing.splitlines())
             if len(fields) >= 2 and fields[-1].startswith("Sleef_")}
    assert [name for name, kind in kinds.items() if kind == "U"] == [], kinds


@pytest.mark.skipif(not vector_routines.available(), reason="no AVX2 and FMA, or no SLEEF")
@pytest.mark.parametrize("name", FUNCTIONS)
def test_vector_routines_are_bound_from_libtorch_cpu(name):
    # Weak references left null would quietly send every element through the
    # scalar form.
    x = torch.linspace(-8, 8, 4096)
    out = torch.empty_like(x)
    assert selftest.math_n_scalar_count(name, x, out) < x.numel()


def test_without_vector_routines_every_element_takes_the_scalar_form():
    # Once disabled, in a process of its own, both array forms must give the
    # scalar forms' bits, in calls of the lengths the vector path treats apart
    # (4; whole groups of 8; a tail; all at once), and the counting form must
    # report every element as the scalar form's.
    assert_child_passes("""
        import numpy as np
        import torch

        import _host_gpu_selftest as selftest

        def around(values):
            v = np.asarray(values, dtype=np.float32)
            return [np.nextafter(v, np.float32(-np.inf)), v, np.nextafter(v, np.float32(np.inf))]

        specials = np.array([
            0x00000000, 0x80000000, 0x00000001, 0x807fffff, 0x00800000, 0x7f7fffff,
            0xff7fffff, 0x7f800000, 0xff800000, 0x7fc00000, 0xffc00000, 0x7fc12345,
            0x7f800001, 0xff812345], dtype=np.uint32).view(np.float32)
        rng = np.random.default_rng(2)
        # Where exp overflows and underflows, erf and tanh reach +-1, and tiny.
        edges = [88.72284, -87.33655, -103.97208, 3.9192, 9.0109, 1e-20, 0.5, 1.0]
        x = torch.from_numpy(np.concatenate(
            [specials, *around(edges), *around(np.negative(edges)),
             rng.uniform(-30, 30, 200).astype(np.float32),
             (rng.choice([-1, 1], 200) * np.exp2(rng.uniform(-149, 128, 200))).astype(np.float32)]))

        selftest.disable_vector_math()
        for name in ("expf", "erff", "tanhf"):
            want = torch.empty_like(x)
            selftest.math(name, x, want)
            for length in (4, 8, 13, x.numel()):
                out = torch.full_like(x, 7.0)
                counted = torch.full_like(x, 7.0)
                count = 0
                for i in range(0, x.numel(), length):
                    selftest.math_n(name, x[i:i + length], out[i:i + length])
                    count += selftest.math_n_scalar_count(name, x[i:i + length],
                                                          counted[i:i + length])
                for got in (out, counted):
                    differ = (got.view(torch.int32) != want.view(torch.int32)).nonzero()
                    assert differ.numel() == 0, (
                        name, length, [hex(v) for v in x[differ[:5, 0]].view(torch.int32).tolist()])
                assert count == x.numel(), (name, length, count)
    """)

