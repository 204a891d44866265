"""A view into the CPU stand-in for the GPU platform: its launch record and
the kernel instances that each loaded module registered."""

import contextlib
import ctypes
import os
from dataclasses import dataclass

_lib = ctypes.CDLL(os.path.join(os.path.dirname(__file__), "libhost_gpu.so"))

STATUS = {0: "ran", 1: "refused", 2: "faulted"}


class _Launch(ctypes.Structure):
    _fields_ = [
        ("kernel", ctypes.c_char * 256),
        ("grid", ctypes.c_uint * 3),
        ("block", ctypes.c_uint * 3),
        ("shared_mem", ctypes.c_ulonglong),
        ("stream", ctypes.c_int),
        ("status", ctypes.c_int),
        ("error", ctypes.c_int),
        ("message", ctypes.c_char * 256),
    ]


@dataclass(frozen=True)
class Launch:
    kernel: str
    grid: tuple
    block: tuple
    shared_mem: int
    stream: int
    status: str
    error: int
    message: str


_lib.host_gpu_launch_get.argtypes = [ctypes.c_int, ctypes.POINTER(_Launch)]
_lib.host_gpu_image_count.argtypes = [ctypes.c_char_p]
_lib.host_gpu_function_count.argtypes = [ctypes.c_char_p]
_lib.host_gpu_function_name.argtypes = [
    ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]


def launches():
    """The launches recorded since the last clear(), oldest first."""
    out = []
    for i in range(_lib.host_gpu_launch_count()):
        raw = _Launch()
        if _lib.host_gpu_launch_get(i, ctypes.byref(raw)) == 0:
            out.append(Launch(
                kernel=raw.kernel.decode(),
                grid=tuple(raw.grid),
                block=tuple(raw.block),
                shared_mem=raw.shared_mem,
                stream=raw.stream,
                status=STATUS.get(raw.status, str(raw.status)),
                error=raw.error,
                message=raw.message.decode(),
            ))
    return out


def clear():
    """Forgets the recorded launches."""
    _lib.host_gpu_launch_clear()


def images(module):
    """How many device images the shared object `module` has registered."""
    return _lib.host_gpu_image_count(module.encode())


def kernels(module):
    """The names of the kernel instances that `module` registered, in order."""
    names = []
    buf = ctypes.create_string_buffer(512)
    for i in range(_lib.host_gpu_function_count(module.encode())):
        _lib.host_gpu_function_name(module.encode(), i, buf, len(buf))
        names.append(buf.value.decode())
    return names


def last_error():
    """The calling thread's last error code, which reading clears (0: none)."""
    return _lib.host_gpu_get_last_error()


def configuration_pending():
    """Whether the calling thread pushed a launch configuration that no
    launch took back: a launch abandoned half-made."""
    return bool(_lib.host_gpu_pending_configuration())


_lib.host_gpu_refuse_launches_of.argtypes = [ctypes.c_char_p]


@contextlib.contextmanager
def refusing(kernel):
    """Within the block, launches of the instance registered as `kernel`
    (for instance "rms_norm_kernel<float>") are refused, as a GPU refuses a
    kernel that has no image for it."""
    _lib.host_gpu_refuse_launches_of(kernel.encode())
    try:
        yield
    finally:
        _lib.host_gpu_refuse_launches_of(None)

