"""The stand-in under many host threads, short-lived threads and scarce
memory: fiber stacks stay bounded and are released, memory that cannot be
had becomes the call's error, and thread-local variables are reached in a
way that every glibc gets right."""

import shutil
import subprocess
from pathlib import Path

import pytest

from child import assert_child_passes

# A process's count of memory mappings and its resident size, and checks of
# the barrier kernel's results (each thread ends with its neighbour's value
# `rounds` steps on).
HELPERS = """
    import threading
    import torch
    import host_gpu
    import _host_gpu_selftest as selftest

    def mappings():
        with open("/proc/self/maps") as f:
            return sum(1 for _ in f)

    def resident_mib():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096 / 2**20

    def check_rotate(blocks, threads, rounds=1):
        out = torch.full((blocks * threads,), -1, dtype=torch.int32)
        selftest.rotate(out, blocks, threads, rounds)
        t = torch.arange(threads)
        expected = torch.cat([(t + rounds) % threads + 1000 * b for b in range(blocks)])
        assert torch.equal(out, expected.to(torch.int32))
"""


def test_more_host_threads_than_the_mapping_limit_has_stacks_for():
    # 33 threads of 1023 stacks each, two mappings a stack, would pass the
    # default limit of 65,530 mappings; the pool's budget makes blocks wait.
    assert_child_passes(HELPERS + """
    import kalo_norm
    import reference as ref
    torch.set_num_threads(33)
    check_rotate(200, 1024, rounds=2)
    assert host_gpu.stacks_mapped() < 20000
    x = torch.randn(4096, 4096)
    w = torch.randn(4096)
    out = torch.empty_like(x)
    kalo_norm.rms_norm(out, x, w, 1e-6)
    ref.assert_bitwise_equal(out[::512], ref.rms_norm(x[::512], w, 1e-6))
    """)


def test_short_lived_threads_give_their_memory_back():
    assert_child_passes(HELPERS + """
    import gc
    import kalo_norm
    torch.set_num_threads(4)
    x = torch.randn(4, 4096)
    w = torch.randn(4096)
    expected = torch.empty_like(x)
    kalo_norm.rms_norm(expected, x, w, 1e-6)
    check_rotate(4, 1024)
    maps, rss, stacks = mappings(), resident_mib(), host_gpu.stacks_mapped()

    failures = []
    def work():
        try:
            out = torch.empty_like(x)
            kalo_norm.rms_norm(out, x, w, 1e-6)
            assert torch.equal(out, expected)
            check_rotate(4, 1024)
        except BaseException as e:
            failures.append(e)

    for _ in range(40):
        t = threading.Thread(target=work)
        t.start()
        t.join()
    gc.collect()
    assert not failures, failures
    assert host_gpu.stacks_mapped() <= stacks
    assert mappings() <= maps + 64, (maps, mappings())
    assert resident_mib() <= rss + 32, (rss, resident_mib())
    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert not failures, failures
    """)


def test_memory_that_cannot_be_had_is_the_calls_error():
    assert_child_passes(HELPERS + """
    import resource
    torch.set_num_threads(1)
    check_rotate(1, 2)
    out = torch.full((1024,), -1, dtype=torch.int32)
    with open("/proc/self/status") as f:
        size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
    stacks = host_gpu.stacks_mapped()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    # Room for Python, not for 1023 stacks of 36 KiB.
    resource.setrlimit(resource.RLIMIT_AS, (size + 16 * 2**20, hard))
    try:
        selftest.rotate(out, 1, 1024, 1)
    except RuntimeError as e:
        assert "rotate_kernel faulted" in str(e) and "cannot map a fiber stack" in str(e), e
    else:
        raise AssertionError("no error")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    assert torch.equal(out, torch.full((1024,), -1, dtype=torch.int32))
    assert host_gpu.launches()[-1].status == "faulted"
    assert host_gpu.stacks_mapped() == stacks
    check_rotate(2, 1024)
    """)


def test_modules_reach_their_thread_locals_without_tls_descriptors():
    # glibc before 2.40 clobbers vector registers in the descriptors' slow
    # path, which a module loaded after a thread started takes there.
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("no readelf")
    import _host_gpu_selftest
    import kalo_activation
    import kalo_norm
    for module in (kalo_norm, kalo_activation, _host_gpu_selftest):
        relocations = subprocess.run([readelf, "-rW", module.__file__], check=True,
                                     capture_output=True, text=True).stdout
        assert "TLSDESC" not in relocations, Path(module.__file__).name
