#!/usr/bin/env python3
"""Checks the launchability and memory-access shape of the gpu target's
kernels from the compiler's own reports, without a GPU.

Input: the folder in which nvcc kept each module's intermediate files
(build/gpu/nvcc-keep/<module>/, see cmake/gpu_target.cmake). For every PTX
file there (one per source and architecture) the check runs ptxas -v on it,
as nvcc did during the build, reads the resource report of every kernel
instance, and reads the instance's PTX body. It checks that this ptxas run
gives the very machine code that the build kept, and that every instance is
registered by the built module, so that what is checked is what ships.

Every instance, on every architecture, must:
  - use at most 64 registers per thread, so that a block of 1024 threads
    fits the 65536 registers of an SM;
  - spill nothing and have no stack frame or local memory;
  - in kalo_norm: hold in static shared memory only `s_variance` (4 bytes)
    and the block reduction's `reduceStore`; in kalo_activation: none;
  - use no dynamic shared memory;
and the vector bodies (VECTOR_RULES) must compile to 16-byte global
accesses (the FP8 one storing its codes a byte at a time).

Exit status 1 when any of this fails, or when the keep folder holds an
instance that EXPECTED_INSTANCES does not name; instances of the table that
are not built yet are listed but fail nothing unless --require-all is given.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

MAX_REGISTERS = 64  # 65536 registers per SM / 1024 threads per block
ARCHITECTURES = ("sm_80", "sm_90")

_TYPES = ("float", "c10::Half", "c10::BFloat16")
_FP8 = "c10::Float8_e4m3fn"
_ACTIVATIONS = ("silu_kernel", "gelu_kernel", "gelu_tanh_kernel")

# Every kernel instance of the two modules, by module, as the demangled
# template-id with namespaces dropped.
EXPECTED_INSTANCES: dict[str, list[str]] = {
    "kalo_norm": (
        [f"rms_norm_kernel<{t}>" for t in _TYPES]
        + [f"fused_add_rms_norm_kernel<{t}, {w}>" for w in (8, 0) for t in _TYPES]
        + [f"rms_norm_static_fp8_quant_kernel<{t}, {_FP8}>" for t in _TYPES]
        + [f"fused_add_rms_norm_static_fp8_quant_kernel<{t}, {w}, {_FP8}>"
           for w in (8, 0) for t in _TYPES]
    ),
    "kalo_activation": [
        f"act_and_mul_kernel<{t}, {a}<{t}>, true>" for a in _ACTIVATIONS for t in _TYPES
    ],
}
EXPECTED_TOTAL = 27
assert sum(map(len, EXPECTED_INSTANCES.values())) == EXPECTED_TOTAL

# Modules whose kernels are built on the row core: static shared memory is
# exactly `s_variance` and `reduceStore`.
ROW_CORE_MODULES = {"kalo_norm"}


@dataclass(frozen=True)
class VectorRule:
    """What the PTX of the matching instances must contain: at least one
    16-byte global load (through the read-only path ld.global.nc when
    `read_only`) and one 16-byte global store; `scalar_read_only`: at least
    one 4-byte ld.global.nc as well (the float scalar path); `byte_stores`:
    at least that many one-byte global stores (FP8 codes written one by one,
    so that `out` needs no alignment)."""
    why: str
    read_only: bool = False
    scalar_read_only: bool = False
    byte_stores: int = 0


# Instance-name patterns and the rule each one's PTX must meet.
VECTOR_RULES: list[tuple[re.Pattern[str], VectorRule]] = [
    (re.compile(r"^fused_add_rms_norm_kernel<float, 8>$"),
     VectorRule("_f16Vec body: vectors of 8 floats at 16-byte boundaries")),
    (re.compile(r"^fused_add_rms_norm_static_fp8_quant_kernel<float, 8, "),
     VectorRule("_f16Vec body: vectors of 8 floats at 16-byte boundaries, "
                "8 one-byte code stores per vector", byte_stores=8)),
    (re.compile(r"^act_and_mul_kernel<float, "),
     VectorRule("int4 slots through the read-only cache; float scalar path "
                "through it too", read_only=True, scalar_read_only=True)),
    (re.compile(r"^act_and_mul_kernel<c10::(Half|BFloat16), "),
     VectorRule("int4 slots through the read-only cache", read_only=True)),
]

_SIZES = {"b8": 1, "s8": 1, "u8": 1, "b16": 2, "s16": 2, "u16": 2, "f16": 2,
          "bf16": 2, "b32": 4, "s32": 4, "u32": 4, "f32": 4, "b64": 8,
          "s64": 8, "u64": 8, "f64": 8, "f16x2": 4, "bf16x2": 4, "b128": 16}


# ---------------------------------------------------------------- reading

@dataclass
class Access:
    op: str          # "ld" or "st"
    read_only: bool  # ld.global.nc
    bytes: int


@dataclass
class PtxEntry:
    mangled: str
    body: str
    accesses: list[Access] = field(default_factory=list)
    shared_refs: set[str] = field(default_factory=set)


@dataclass
class PtxModule:
    entries: dict[str, PtxEntry]
    shared: dict[str, int]     # mangled name -> bytes
    extern_shared: list[str]   # dynamic shared memory declarations


_ACCESS = re.compile(r"^\s*(?:@!?%\w+\s+)?(ld|st)\.global((?:\.[\w:]+)*)\s", re.M)
_SHARED_DECL = re.compile(
    r"^\s*(\.extern\s+)?\.shared\s+(?:\.align\s+\d+\s+)?\.(\w+)\s+([\w$]+)(?:\[(\d*)\])?\s*;",
    re.M)


def _access_bytes(qualifiers: list[str]) -> int:
    vec = 1
    size = 0
    for q in qualifiers:
        if re.fullmatch(r"v\d+", q):
            vec = int(q[1:])
        elif q in _SIZES:
            size = _SIZES[q]
    return vec * size


def parse_ptx(text: str) -> PtxModule:
    shared: dict[str, int] = {}
    extern: list[str] = []
    for m in _SHARED_DECL.finditer(text):
        is_extern, ty, name, count = m.groups()
        if is_extern:
            extern.append(name)
        else:
            shared[name] = _SIZES.get(ty, 0) * (int(count) if count else 1)
    entries: dict[str, PtxEntry] = {}
    for m in re.finditer(r"^\s*(?:\.visible\s+|\.weak\s+)?\.entry\s+([\w$]+)\s*\(", text, re.M):
        start = text.index("{", m.end())
        depth, i = 0, start
        while True:
            c = text[i]
            depth += (c == "{") - (c == "}")
            i += 1
            if depth == 0:
                break
        body = text[start:i]
        e = PtxEntry(m.group(1), body)
        for a in _ACCESS.finditer(body):
            quals = [q for q in a.group(2).split(".") if q]
            e.accesses.append(Access(a.group(1), "nc" in quals, _access_bytes(quals)))
        e.shared_refs = {name for name in shared if name in body}
        entries[e.mangled] = e
    return PtxModule(entries, shared, extern)


@dataclass
class PtxasReport:
    registers: int = -1
    stack: int = -1
    spill_stores: int = -1
    spill_loads: int = -1
    smem: int = 0
    lmem: int = 0


def run_ptxas(ptxas: str, ptx: Path, arch: str, out: Path) -> dict[str, PtxasReport]:
    """ptxas -v as nvcc runs it (ptxas -arch=sm_XX -m64 in.ptx -o out.cubin)."""
    proc = subprocess.run([ptxas, "-v", f"-arch={arch}", "-m64", str(ptx), "-o", str(out)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"ptxas failed on {ptx}:\n{proc.stderr}")
    reports: dict[str, PtxasReport] = {}
    current = None
    for line in proc.stderr.splitlines():
        m = re.search(r"(?:Compiling entry function|Function properties for) '?([\w$]+)'?", line)
        if m:
            current = reports.setdefault(m.group(1), PtxasReport())
            continue
        if current is None:
            continue
        m = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads", line)
        if m:
            current.stack, current.spill_stores, current.spill_loads = map(int, m.groups())
        m = re.search(r"Used (\d+) registers", line)
        if m:
            current.registers = int(m.group(1))
            sm = re.search(r"(\d+) bytes smem", line)
            lm = re.search(r"(\d+) bytes lmem", line)
            current.smem = int(sm.group(1)) if sm else 0
            current.lmem = int(lm.group(1)) if lm else 0
    return reports


def elf_sections(path: Path) -> dict[str, bytes | int]:
    """The sections of an ELF file (a cubin) by name: their bytes, or for
    sections without file contents (NOBITS) their size."""
    data = path.read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise SystemExit(f"{path}: not a 64-bit ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQII", data, shoff + i * shentsize)
               for i in range(shnum)]
    names_at = headers[shstrndx][4]
    sections: dict[str, bytes | int] = {}
    for name, kind, _flags, _addr, off, size, _link, _info in headers:
        key = data[names_at + name:data.index(b"\0", names_at + name)].decode()
        sections[key] = size if kind == 8 else data[off:off + size]
    return sections


def same_machine_code(kept: Path, rerun: Path) -> list[str]:
    """Names of the sections in which the cubin of the build and that of the
    ptxas run differ (none: the report describes the shipped code). The tool
    note, which records ptxas's own options (-v here), is not compared."""
    a, b = elf_sections(kept), elf_sections(rerun)
    return sorted(n for n in a.keys() | b.keys()
                  if n != ".note.nv.tkinfo" and a.get(n) != b.get(n))


def demangle(names: list[str]) -> dict[str, str]:
    proc = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True,
                          text=True, check=True)
    return dict(zip(names, proc.stdout.splitlines()))


def instance_name(demangled: str) -> str:
    """'void ns::(anonymous namespace)::k<float, 8>(float*, ...)' -> 'k<float, 8>'."""
    s = demangled.strip()

    def open_of(end: int, o: str, c: str) -> int:
        depth = 0
        for i in range(end, -1, -1):
            depth += (s[i] == c) - (s[i] == o)
            if depth == 0:
                return i
        return 0

    if s.endswith(")"):
        s = s[:open_of(len(s) - 1, "(", ")")]
    if s.endswith(">"):
        lt = open_of(len(s) - 1, "<", ">")
        m = re.search(r"(\w+)$", s[:lt])
        s = (m.group(1) if m else "") + s[lt:]
    for noise in ("(anonymous namespace)::", "kalo::kernel::cuda::", "&"):
        s = s.replace(noise, "")
    # A function template argument may come out with its type:
    # '(float silu_kernel<float>(float const))' -> 'silu_kernel<float>'.
    s = re.sub(r"\([^()<>]+ (\w+<[^()<>]*>)\([^()]*\)\)", r"\1", s)
    return re.sub(r"\s+", " ", s)


def local_static_name(mangled: str) -> str:
    """The source name of a function-local static: '..E11reduceStore' -> 'reduceStore'."""
    # The name is the last <length><identifier> that ends the symbol; the
    # function's own name before it may hold word characters of any kind.
    for m in re.finditer(r"E(\d+)(?=[A-Za-z_])", mangled):
        name = mangled[m.end():]
        if len(name) == int(m.group(1)) and re.fullmatch(r"[A-Za-z_]\w*", name):
            return name
    return mangled


# --------------------------------------------------------------- checking

@dataclass
class Row:
    module: str
    instance: str
    arch: str
    report: PtxasReport
    loads16: int
    loads16_nc: int
    stores16: int
    shared: str
    problems: list[str]


def check_instance(module: str, name: str, arch: str, entry: PtxEntry, rep: PtxasReport,
                   ptx: PtxModule) -> Row:
    problems: list[str] = []
    if rep.registers < 0:
        problems.append("no ptxas report for this entry")
    elif rep.registers > MAX_REGISTERS:
        problems.append(f"{rep.registers} registers > {MAX_REGISTERS}: a 1024-thread block cannot launch")
    if rep.spill_stores or rep.spill_loads:
        problems.append(f"spills {rep.spill_stores} bytes stored / {rep.spill_loads} loaded")
    if rep.stack or rep.lmem:
        problems.append(f"{rep.stack} bytes stack frame, {rep.lmem} bytes local memory")

    refs = {local_static_name(n): ptx.shared[n] for n in entry.shared_refs}
    shared_desc = " + ".join(f"{k} {v}" for k, v in sorted(refs.items())) or "none"
    if ptx.extern_shared:
        problems.append("dynamic shared memory declared: " + ", ".join(ptx.extern_shared))
    if module in ROW_CORE_MODULES:
        if set(refs) != {"s_variance", "reduceStore"} or len(entry.shared_refs) != 2:
            problems.append(f"static shared memory holds {shared_desc}, "
                            "not just s_variance and reduceStore")
        elif refs["s_variance"] != 4:
            problems.append(f"s_variance is {refs['s_variance']} bytes, not 4")
        if rep.smem != sum(refs.values()):
            problems.append(f"{rep.smem} bytes smem, but s_variance + reduceStore "
                            f"are {sum(refs.values())}")
    elif refs or rep.smem:
        problems.append(f"uses {rep.smem} bytes of static shared memory ({shared_desc})")

    loads16 = sum(1 for a in entry.accesses if a.op == "ld" and a.bytes == 16)
    loads16_nc = sum(1 for a in entry.accesses if a.op == "ld" and a.bytes == 16 and a.read_only)
    stores16 = sum(1 for a in entry.accesses if a.op == "st" and a.bytes == 16)
    for pattern, rule in VECTOR_RULES:
        if not pattern.search(name):
            continue
        if (loads16_nc if rule.read_only else loads16) == 0:
            problems.append("no 16-byte " + ("ld.global.nc" if rule.read_only else "ld.global")
                            + f" ({rule.why})")
        if stores16 == 0:
            problems.append(f"no 16-byte st.global ({rule.why})")
        if rule.scalar_read_only and not any(
                a.op == "ld" and a.read_only and a.bytes == 4 for a in entry.accesses):
            problems.append("no 4-byte ld.global.nc (float scalar path)")
        byte_stores = sum(1 for a in entry.accesses if a.op == "st" and a.bytes == 1)
        if byte_stores < rule.byte_stores:
            problems.append(f"{byte_stores} one-byte st.global, fewer than {rule.byte_stores} "
                            f"({rule.why})")
    return Row(module, name, arch, rep, loads16, loads16_nc, stores16, shared_desc, problems)


def built_module(build_dir: Path, module: str) -> Path | None:
    found = sorted(build_dir.glob(f"{module}.*.so")) + sorted(build_dir.glob(f"{module}.so"))
    return found[0] if found else None


def find_ptxas() -> str:
    cuda_home = os.environ.get("CUDA_HOME", "/usr/local/cuda")
    return shutil.which("ptxas") or os.path.join(cuda_home, "bin", "ptxas")


@dataclass
class Outcome:
    rows: list[Row]
    failures: list[str]
    pending: dict[str, list[str]]  # module -> instances of the table not built

    def built(self) -> int:
        return len({(r.module, r.instance) for r in self.rows})


def run_checks(build_dir: Path, require_all: bool = False,
               ptxas: str | None = None) -> Outcome:
    ptxas = ptxas or find_ptxas()
    keep_root = build_dir / "nvcc-keep"
    rows: list[Row] = []
    failures: list[str] = []
    if not keep_root.is_dir():
        failures.append(f"no {keep_root}: build the gpu target first (scripts/gpu_build.sh)")
        return Outcome(rows, failures, dict(EXPECTED_INSTANCES))
    with tempfile.TemporaryDirectory() as tmp:
        for module_dir in sorted(p for p in keep_root.iterdir() if p.is_dir()):
            module = module_dir.name
            if module not in EXPECTED_INSTANCES:
                failures.append(f"{module}: a module that EXPECTED_INSTANCES does not know")
                continue
            so = built_module(build_dir, module)
            so_bytes = so.read_bytes() if so else b""
            if so is None:
                failures.append(f"{module}: kept PTX but no built module in {build_dir}")
            for ptx_path in sorted(module_dir.glob("*.ptx")):
                text = ptx_path.read_text()
                m = re.search(r"^\s*\.target\s+(sm_\d+)", text, re.M)
                if not m:
                    failures.append(f"{module} {ptx_path.name}: no .target line")
                    continue
                arch = m.group(1)
                ptx = parse_ptx(text)
                if not ptx.entries:
                    continue
                rerun = Path(tmp) / "out.cubin"
                reports = run_ptxas(ptxas, ptx_path, arch, rerun)
                kept = ptx_path.with_name(ptx_path.name[:-4] + f".{arch}.cubin")
                if not kept.exists():
                    failures.append(f"{module}: no {kept.name} beside {ptx_path.name}")
                elif differ := same_machine_code(kept, rerun):
                    failures.append(f"{module} {ptx_path.name}: ptxas gives other machine code "
                                    f"than the build kept (sections {', '.join(differ[:4])})")
                # Device functions that were not inlined have reports of their
                # own; a spill or stack frame there costs their kernels too.
                for fn, rep in reports.items():
                    if fn not in ptx.entries and (rep.stack > 0 or rep.spill_stores > 0
                                                  or rep.spill_loads > 0):
                        failures.append(f"{module} {arch}: device function {fn} has a "
                                        f"{rep.stack}-byte stack frame, spills "
                                        f"{rep.spill_stores}/{rep.spill_loads} bytes")
                names = demangle(list(ptx.entries))
                for mangled, entry in ptx.entries.items():
                    name = instance_name(names[mangled])
                    if so is not None and mangled.encode() not in so_bytes:
                        failures.append(f"{module} {name}: in {ptx_path.name} but not "
                                        f"in {so.name} (stale keep folder? rebuild)")
                    rows.append(check_instance(module, name, arch, entry,
                                               reports.get(mangled, PtxasReport()), ptx))

    for r in rows:
        if r.problems:
            failures.append(f"{r.module} {r.instance} {r.arch}: " + "; ".join(r.problems))
    pending: dict[str, list[str]] = {}
    for module, expected in EXPECTED_INSTANCES.items():
        have: dict[str, set[str]] = {}
        for r in rows:
            if r.module == module:
                have.setdefault(r.instance, set()).add(r.arch)
        for name in sorted(set(have) - set(expected)):
            failures.append(f"{module}: unexpected instance {name}")
        for name, archs in sorted(have.items()):
            missing = set(ARCHITECTURES) - archs
            if missing:
                failures.append(f"{module} {name}: not built for {', '.join(sorted(missing))}")
        pending[module] = [n for n in expected if n not in have]
        if require_all:
            failures += [f"{module}: {n} is not built" for n in pending[module]]
    return Outcome(rows, failures, pending)


def _order(r: Row) -> tuple:
    expected = EXPECTED_INSTANCES.get(r.module, [])
    return (r.module, expected.index(r.instance) if r.instance in expected else len(expected),
            r.instance, r.arch)


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", type=Path, default=ROOT / "build" / "gpu",
                    help="the gpu build folder (default: build/gpu)")
    ap.add_argument("--require-all", action="store_true",
                    help=f"fail unless all {EXPECTED_TOTAL} instances are built")
    args = ap.parse_args(argv)
    out = run_checks(args.build_dir, args.require_all)

    head = (f"{'instance':<72} {'arch':<6} {'regs':>4} {'stack':>5} {'spill':>5} {'smem':>5}"
            f" {'ld16':>4} {'nc16':>4} {'st16':>4}  result")
    print(head)
    print("-" * len(head))
    for r in sorted(out.rows, key=_order):
        rep = r.report
        result = "ok" if not r.problems else "FAIL: " + "; ".join(r.problems)
        print(f"{r.instance:<72} {r.arch:<6} {rep.registers:>4} {rep.stack:>5} "
              f"{rep.spill_stores + rep.spill_loads:>5} {rep.smem:>5} {r.loads16:>4} "
              f"{r.loads16_nc:>4} {r.stores16:>4}  {result}")
    print("(regs: per thread, at most %d; spill: bytes stored + loaded; smem: static shared "
          "bytes; ld16/nc16/st16: 16-byte global loads / of them read-only / stores in the PTX)"
          % MAX_REGISTERS)
    shared = sorted({(r.module, r.shared) for r in out.rows})
    for module, desc in shared:
        print(f"{module} static shared memory: {desc}")
    for module, expected in EXPECTED_INSTANCES.items():
        pending = out.pending.get(module, [])
        print(f"{module}: {len(expected) - len(pending)} of {len(expected)} instances built")
        for n in pending:
            print(f"  not built yet: {n}")
    print(f"total: {out.built()} of {EXPECTED_TOTAL} instances, {len(out.rows)} instance "
          f"reports ({', '.join(ARCHITECTURES)})")
    if out.failures:
        print("\nFAILED:")
        for f in out.failures:
            print("  " + f)
        return 1
    print("all checks hold")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
