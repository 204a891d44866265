"""The CPU stand-in for the GPU platform: the block collective and its
reduction order, thread and block indices, refused and faulting launches,
registration, the math library."""

import contextlib
import math

import numpy as np
import pytest
import torch

import _host_gpu_selftest as selftest
import host_gpu
import reference as ref
import vector_routines


def aligned_bytes(n):
    """n bytes that start on a 16-byte boundary."""
    data = torch.zeros(n + 16, dtype=torch.uint8)
    start = (16 - data.data_ptr() % 16) % 16
    return data[start:start + n]


def faulting_if(faults, what):
    """A launch that faults raises an error naming the kernel and the fault."""
    if not faults:
        return contextlib.nullcontext()
    return pytest.raises(RuntimeError, match=f"_kernel faulted .*{what}")


@pytest.fixture
def launches():
    host_gpu.clear()
    host_gpu.last_error()
    return host_gpu.launches


@pytest.mark.parametrize("threads", [1, 2, 63, 64, 65, 100, 1000, 1024])
def test_block_sum_adds_in_the_order_of_64_lane_wavefronts(threads):
    g = torch.Generator().manual_seed(threads)
    # Magnitudes far apart, so that another order of additions shows.
    values = torch.randn(4, threads, generator=g) * torch.exp2(
        torch.randint(-20, 20, (4, threads), generator=g).float())
    out = torch.empty(4, threads)
    selftest.block_sum(values, out)
    for row, totals in zip(values.numpy(), out.numpy()):
        # Every thread is given the same total.
        assert np.all(totals.view(np.uint32) == ref.block_sum(row).view(np.uint32))


def test_block_sum_model_is_sensitive_to_the_order():
    # The same values summed left to right give another total.
    g = torch.Generator().manual_seed(5)
    values = (torch.randn(1, 1024, generator=g) * 1e6).contiguous()
    out = torch.empty(1, 1024)
    selftest.block_sum(values, out)
    left_to_right = np.float32(0)
    for v in values[0].numpy():
        left_to_right = np.float32(left_to_right + v)
    assert out[0, 0].item() != float(left_to_right)


@pytest.mark.parametrize("blocks, threads, first_caller, calls, why", [
    (1, 2, 1, 1, "thread 1 reached a block collective that threads before it exited"),
    (1, 64, 63, 1, "thread 63 reached a block collective"),
    (3, 1024, 500, 1, "thread 500 reached a block collective"),
    # Every block faults, on many host threads at once.
    (200, 1024, 1, 1, "thread 1 reached a block collective"),
    (1, 64, 0, 2, "a second block collective in one block"),
    (4, 1, 0, 2, "a second block collective in one block"),
])
def test_a_collective_not_reached_by_every_thread_once_is_an_error(
        blocks, threads, first_caller, calls, why, launches):
    values = torch.ones(blocks, threads)
    out = torch.zeros(blocks, threads)
    with pytest.raises(RuntimeError, match=fr"block_sum_kernel faulted \(error 999\) in block \(\d+, 0, 0\): {why}"):
        selftest.block_sum(values, out, first_caller, calls)
    (launch,) = launches()
    assert launch.status == "faulted" and why in launch.message
    assert host_gpu.last_error() == 999
    if calls == 1:
        assert torch.count_nonzero(out) == 0
    selftest.block_sum(values, out)
    assert torch.equal(out, torch.full((blocks, threads), float(threads)))


@pytest.mark.parametrize("offset, faults", [(0, False), (16, False), (4, True), (8, True), (1, True)])
def test_misaligned_16_byte_read_only_load_faults(offset, faults, launches):
    out = torch.full((1,), -1, dtype=torch.int32)
    with faulting_if(faults, "misaligned read-only load"):
        selftest.read_only_int4(aligned_bytes(48), offset, out)
    (launch,) = launches()
    assert launch.status == ("faulted" if faults else "ran")
    if faults:
        assert "misaligned" in launch.message
        assert out.item() == -1
    else:
        assert out.item() == 0


@pytest.mark.parametrize("src_offset, dst_offset, fault", [
    (0, 0, None), (16, 32, None),
    (4, 0, "misaligned vector load"), (0, 8, "misaligned vector store"),
])
def test_misaligned_vector_access_faults(src_offset, dst_offset, fault, launches):
    src = aligned_bytes(64)
    src[:] = torch.arange(64, dtype=torch.uint8)
    dst = aligned_bytes(64)
    with faulting_if(fault is not None, fault):
        selftest.vector_copy(src, src_offset, dst, dst_offset)
    (launch,) = launches()
    if fault is None:
        assert launch.status == "ran"
        assert torch.equal(dst[dst_offset:dst_offset + 16], src[src_offset:src_offset + 16])
    else:
        assert launch.status == "faulted" and fault in launch.message
        assert torch.count_nonzero(dst) == 0


@pytest.mark.parametrize("grid, block", [((2, 3, 1), (4, 2, 3)), ((1, 1, 1), (1024, 1, 1)), ((5, 1, 2), (7, 1, 1))])
def test_thread_and_block_indices(grid, block, launches):
    threads = math.prod(block)
    blocks = math.prod(grid)
    out = torch.full((blocks * threads, 8), -1, dtype=torch.int32)
    selftest.indices(out, list(grid), list(block), 0)
    seen = {tuple(r) for r in out.tolist()}
    expected = {(tx, ty, tz, bx, by, bz, threads, blocks)
                for bz in range(grid[2]) for by in range(grid[1]) for bx in range(grid[0])
                for tz in range(block[2]) for ty in range(block[1]) for tx in range(block[0])}
    assert seen == expected
    assert launches()[0].grid == grid and launches()[0].block == block


@pytest.mark.parametrize("grid, block, shared, why", [
    ((0, 1, 1), (1, 1, 1), 0, "empty grid"),
    ((1, 0, 1), (1, 1, 1), 0, "empty grid"),
    ((1, 1, 1), (0, 1, 1), 0, "empty block"),
    ((1, 1, 1), (1025, 1, 1), 0, "at most 1024"),
    ((1, 1, 1), (512, 2, 2), 0, "at most 1024"),
    ((1, 1, 1), (1, 1, 1), 16, "dynamic shared memory"),
])
def test_refused_launch_runs_nothing_and_records_why(grid, block, shared, why, launches):
    out = torch.full((8, 8), -1, dtype=torch.int32)
    selftest.indices(out, list(grid), list(block), shared)
    (launch,) = launches()
    assert launch.status == "refused" and why in launch.message
    assert torch.equal(out, torch.full((8, 8), -1, dtype=torch.int32))
    assert host_gpu.last_error() != 0 and host_gpu.last_error() == 0


def test_unregistered_instance_is_refused(launches):
    selftest.launch_unregistered()
    (launch,) = launches()
    assert launch.status == "refused" and "registered" in launch.message


def test_configuration_is_pushed_before_arguments_are_evaluated():
    assert selftest.arguments_evaluated_after_push() == ["configuration", "argument"]


def test_each_module_registers_its_image_and_instances_at_load():
    import kalo_norm  # noqa: F401
    assert host_gpu.images("_host_gpu_selftest") == 1
    assert len(host_gpu.kernels("_host_gpu_selftest")) == 5
    assert host_gpu.images("kalo_norm") == 1
    assert "rms_norm_kernel<float>" in host_gpu.kernels("kalo_norm")


def test_launch_record_names_the_stream(launches):
    out = torch.zeros(4, 8, dtype=torch.int32)
    selftest.indices(out, [1, 1, 1], [4, 1, 1], 0)
    assert launches()[0].stream == 0


def floats_around(values):
    out = []
    for v in np.asarray(values, dtype=np.float32):
        out += [np.nextafter(v, np.float32(-np.inf)), v, np.nextafter(v, np.float32(np.inf))]
    return np.array(out, dtype=np.float32)


SAMPLES = floats_around(
    [0.0, 1e-45, 1e-38, 0.5, 1.0, 2.0, 4.0, 3.0, 1e-6, 1e6, 3.4e38]
    + list(np.random.default_rng(0).uniform(-30, 30, 300))
    + list(np.exp2(np.random.default_rng(1).uniform(-126, 127, 300))))


def test_rsqrt_is_correctly_rounded():
    x = torch.from_numpy(np.abs(SAMPLES))
    out = torch.empty_like(x)
    selftest.math("rsqrtf", x, out)
    expected = np.array([ref.rsqrt(v) for v in x.numpy()], dtype=np.float32)
    assert np.array_equal(out.numpy().view(np.uint32), expected.view(np.uint32))


@pytest.mark.parametrize("x, expected", [(-0.0, -np.inf), (-1.0, np.nan), (np.inf, 0.0), (np.nan, np.nan)])
def test_rsqrt_special_values(x, expected):
    out = torch.empty(1)
    selftest.math("rsqrtf", torch.tensor([x]), out)
    np.testing.assert_equal(out.numpy(), np.array([expected], dtype=np.float32))


@pytest.mark.parametrize("name, exact", [("expf", np.exp), ("erff", None), ("tanhf", np.tanh)])
def test_math_functions_are_within_half_an_ulp(name, exact):
    x = torch.from_numpy(SAMPLES)
    out = torch.empty_like(x)
    selftest.math(name, x, out)
    if exact is None:
        exact = np.vectorize(math.erf)
    with np.errstate(over="ignore"):
        truth = exact(x.numpy().astype(np.float64))
    got = out.numpy().astype(np.float64)
    finite = np.isfinite(truth) & (np.abs(truth) < 3.4e38) & (np.abs(truth) > 1e-37)
    ulp = np.spacing(np.abs(truth[finite]).astype(np.float32)).astype(np.float64)
    assert np.all(np.abs(got[finite] - truth[finite]) <= 0.5 * ulp * (1 + 1e-6))


def test_rsqrt_is_correctly_rounded_for_every_float(tmp_path):
    # Compiles and runs the exhaustive check of all 2^31 positive floats.
    import shutil
    import subprocess
    from pathlib import Path

    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    here = Path(__file__).resolve().parent
    program = tmp_path / "rsqrt_exhaustive"
    subprocess.run([compiler, "-std=c++17", "-O2", "-fopenmp", "-ffp-contract=off",
                    f"-I{here.parent / 'include'}", str(here / "rsqrt_exhaustive.cpp"),
                    "-o", str(program)], check=True)
    result = subprocess.run([str(program)], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout


def test_array_math_and_conversions_match_the_scalar_forms_for_every_input(tmp_path):
    # Compiles and runs the exhaustive check of vector_math.h: all 2^32 floats
    # through each array function, all 2^16 halves and bfloat16s back.
    import shutil
    import subprocess
    from pathlib import Path

    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    here = Path(__file__).resolve().parent
    torch_dir = Path(torch.__file__).resolve().parent
    program = tmp_path / "vector_math_exhaustive"
    # The library's own optimisation level and floating-point flags. The
    # program refers to libtorch_cpu only weakly, for SLEEF's routines, which
    # --as-needed (some toolchains' default) would not link.
    subprocess.run([compiler, "-std=c++17", "-O3", "-fopenmp", "-ffp-contract=off",
                    f"-D_GLIBCXX_USE_CXX11_ABI={int(torch.compiled_with_cxx11_abi())}",
                    f"-I{here.parent / 'include'}", "-isystem", str(torch_dir / "include"),
                    str(here / "vector_math_exhaustive.cpp"),
                    str(here.parent / "src" / "vector_math.cpp"),
                    f"-L{torch_dir / 'lib'}", "-Wl,--no-as-needed", "-ltorch_cpu", "-lc10",
                    f"-Wl,-rpath,{torch_dir / 'lib'}", "-o", str(program)], check=True)
    result = subprocess.run([str(program)], capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stdout
    if vector_routines.available():
        # The vector path was the one checked: not every float recomputed.
        recomputed = [int(line.split(", ")[1].split()[0]) for line in result.stdout.splitlines()
                      if "recomputed" in line]
        assert len(recomputed) == 3 and all(r < 2**32 for r in recomputed), result.stdout
