"""The stand-in under many host threads, short-lived threads and scarce
memory: every result is exact, threads that end leave nothing behind, memory
that cannot be had becomes the call's error, and thread-local variables are
reached in a way that every glibc gets right."""

import shutil
import subprocess
from pathlib import Path

import pytest

from child import assert_child_passes

# A process's count of memory mappings and its resident size.
HELPERS = """
    import threading
    import torch
    import host_gpu
    import kalo_activation
    import kalo_norm
    import reference as ref

    def mappings():
        with open("/proc/self/maps") as f:
            return sum(1 for _ in f)

    def resident_mib():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096 / 2**20
"""


def test_many_host_threads_give_exact_results():
    assert_child_passes(HELPERS + """
    x = torch.randn(4096, 4096)
    w = torch.randn(4096)
    out = torch.empty_like(x)
    gated = torch.randn(512, 2 * 4096)
    torch.set_num_threads(1)
    expected = torch.empty(512, 4096)
    kalo_activation.act_and_mul(expected, gated, "gelu")
    torch.set_num_threads(33)
    kalo_norm.rms_norm(out, x, w, 1e-6)
    ref.assert_bitwise_equal(out[::512], ref.rms_norm(x[::512], w, 1e-6))
    activated = torch.empty(512, 4096)
    kalo_activation.act_and_mul(activated, gated, "gelu")
    ref.assert_bitwise_equal(activated, expected)
    """)


def test_short_lived_threads_give_their_memory_back():
    # 64 rows of 4096 are launched on the intra-op threads, 4 rows on the
    # calling thread.
    assert_child_passes(HELPERS + """
    import gc
    torch.set_num_threads(4)
    x = torch.randn(64, 4096)
    w = torch.randn(4096)
    expected = torch.empty_like(x)
    kalo_norm.rms_norm(expected, x, w, 1e-6)
    maps, rss = mappings(), resident_mib()

    failures = []
    def work():
        try:
            for rows in (4, 64):
                out = torch.empty_like(x[:rows])
                kalo_norm.rms_norm(out, x[:rows], w, 1e-6)
                assert torch.equal(out, expected[:rows])
        except BaseException as e:
            failures.append(e)

    for _ in range(40):
        t = threading.Thread(target=work)
        t.start()
        t.join()
    gc.collect()
    assert not failures, failures
    assert mappings() <= maps + 64, (maps, mappings())
    assert resident_mib() <= rss + 32, (rss, resident_mib())
    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert not failures, failures
    """)


def test_memory_that_cannot_be_had_is_the_calls_error():
    # A 3-D input that is not contiguous is copied before the launch; under
    # the limit the copy (64 MiB) cannot be made, a launch that needs no new
    # memory still runs.
    assert_child_passes(HELPERS + """
    import resource
    torch.set_num_threads(1)
    x = torch.randn(256, 16, 4096).transpose(0, 1)
    w = torch.randn(4096)
    rows = torch.randn(8, 4096)
    out = torch.full(x.shape, -1.0)
    rows_out = torch.empty_like(rows)
    kalo_norm.rms_norm(rows_out, rows, w, 1e-6)
    host_gpu.clear()
    with open("/proc/self/status") as f:
        size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + 16 * 2**20, hard))
    try:
        try:
            kalo_norm.rms_norm(out, x, w, 1e-6)
        except RuntimeError as e:
            assert "can't allocate memory" in str(e), e
        else:
            raise AssertionError("no error")
        again = torch.empty_like(rows)
        kalo_norm.rms_norm(again, rows, w, 1e-6)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    assert torch.equal(out, torch.full(x.shape, -1.0))
    assert torch.equal(again, rows_out)
    assert [l.status for l in host_gpu.launches()] == ["ran"]
    assert host_gpu.last_error() == 0
    kalo_norm.rms_norm(out, x, w, 1e-6)
    sample = lambda t: t[:, ::64].reshape(-1, 4096)
    ref.assert_bitwise_equal(sample(out), ref.rms_norm(sample(x), w, 1e-6))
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
