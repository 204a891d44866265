"""Whether the array math functions of the CPU stand-in can take their vector
path here: a processor with AVX2 and FMA, and a libtorch_cpu that exports
SLEEF's routines for them."""

import ctypes
from pathlib import Path

import torch

SLEEF_ROUTINES = ["Sleef_expd4_u10avx2", "Sleef_erfd4_u10avx2", "Sleef_tanhd4_u35avx2"]


def _cpu_flags():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def available():
    if not {"avx2", "fma"} <= _cpu_flags():
        return False
    torch_cpu = ctypes.CDLL(str(Path(torch.__file__).resolve().parent / "lib" / "libtorch_cpu.so"))
    return all(hasattr(torch_cpu, name) for name in SLEEF_ROUTINES)
