"""Times kalo's operations against PyTorch's own CPU operators doing the same
work on the same tensors, in one process, and prints a table of the ratios.

    python bench/compare.py [--threads N [N ...]] [--quick] [--filter TEXT]
                            [--markdown]

By default every case runs at PyTorch's default thread count and at one
thread (torch.set_num_threads, which the CPU stand-in for the GPU uses too).
The two quantising launchers have no Python function; they are timed through
the test-only module _kalo_norm_native when it is installed (a build with
-Ccmake.define.KALO_BUILD_TESTING=ON, as scripts/test.sh makes).

Method: both sides are warmed up, then timed in alternating rounds (kalo,
torch, kalo, torch, ...); a round times a batch of calls sized to take a few
milliseconds, and each side's figure is the median time per call over the
rounds. The table goes to stdout at the end; progress goes to stderr.
"""

import argparse
import gc
import os
import statistics
import sys
import time

import torch
import torch.nn.functional as F

import kalo_activation
import kalo_norm

try:
    import _kalo_norm_native
except ImportError:
    _kalo_norm_native = None

ROWS = [1, 8, 32, 512, 4096]
HIDDEN = [576, 2048, 4096]
D = [1536, 11008]
DTYPES = {"float32": torch.float32, "bfloat16": torch.bfloat16}
QUICK_ROWS = [8, 512]
QUICK_HIDDEN = [576]
QUICK_D = [1536]

EPS = 1e-6
FP8 = torch.float8_e4m3fn
FP8_MAX = 448.0

ROUND_SECONDS = 0.004      # each side's batch of calls in one round
CASE_SECONDS = 0.3         # rounds per case: as many as fit, within the bounds
MIN_ROUNDS, MAX_ROUNDS = 7, 15
QUICK_ROUNDS = 5
CALIBRATION_SECONDS = 0.01

NORM_OPS = ["rms_norm", "fused_add_rms_norm",
            "rms_norm_static_fp8_quant", "fused_add_rms_norm_static_fp8_quant"]
ACTIVATION_OPS = ["silu_and_mul", "gelu_and_mul", "act_and_mul(gelu_tanh)"]
OP_ORDER = NORM_OPS + ACTIVATION_OPS


def norm_operations(dtype, rows, hidden):
    """The normalisations as (name, kalo's call, PyTorch's call) on shared
    tensors. Each call returns the tensors it wrote (not used when timing)."""
    g = torch.Generator().manual_seed(rows * 100003 + hidden)
    x = torch.randn(rows, hidden, generator=g).to(dtype)
    residual = torch.randn(rows, hidden, generator=g).to(dtype)
    weight = (torch.rand(hidden, generator=g) + 0.5).to(dtype)
    out = torch.empty_like(x)

    def kalo_rms_norm():
        kalo_norm.rms_norm(out, x, weight, EPS)
        return out

    def torch_rms_norm():
        return F.rms_norm(x, (hidden,), weight, EPS)

    def kalo_fused_add_rms_norm():
        kalo_norm.fused_add_rms_norm(x, residual, weight, EPS)
        return x, residual

    def torch_fused_add_rms_norm():
        residual.add_(x)
        x.copy_(F.rms_norm(residual, (hidden,), weight, EPS))
        return x, residual

    ops = [("rms_norm", kalo_rms_norm, torch_rms_norm),
           ("fused_add_rms_norm", kalo_fused_add_rms_norm, torch_fused_add_rms_norm)]
    if _kalo_norm_native is None:
        return ops

    codes = torch.empty(rows, hidden, dtype=FP8)
    scale = torch.tensor([0.05])

    def torch_quantise(normalised):
        codes.copy_((normalised.float() * (1.0 / scale)).clamp(-FP8_MAX, FP8_MAX).to(FP8))

    def kalo_rms_norm_fp8():
        _kalo_norm_native.rms_norm_static_fp8_quant(codes, x, weight, scale, EPS)
        return codes

    def torch_rms_norm_fp8():
        torch_quantise(F.rms_norm(x, (hidden,), weight, EPS))
        return codes

    def kalo_fused_add_rms_norm_fp8():
        _kalo_norm_native.fused_add_rms_norm_static_fp8_quant(
            codes, x, residual, weight, scale, EPS)
        return codes, residual

    def torch_fused_add_rms_norm_fp8():
        residual.add_(x)
        torch_quantise(F.rms_norm(residual, (hidden,), weight, EPS))
        return codes, residual

    return ops + [
        ("rms_norm_static_fp8_quant", kalo_rms_norm_fp8, torch_rms_norm_fp8),
        ("fused_add_rms_norm_static_fp8_quant",
         kalo_fused_add_rms_norm_fp8, torch_fused_add_rms_norm_fp8),
    ]


def activation_operations(dtype, rows, d):
    """The gated activations as (name, kalo's call, PyTorch's call) on shared
    tensors. PyTorch's product goes into the same output tensor as kalo's;
    for bfloat16 it rounds the activation before the product, as kalo does."""
    g = torch.Generator().manual_seed(rows * 100003 + d)
    x = torch.randn(rows, 2 * d, generator=g).to(dtype)
    out = torch.empty(rows, d, dtype=dtype)
    gate, up = x[..., :d], x[..., d:]

    def kalo_silu():
        kalo_activation.silu_and_mul(out, x)
        return out

    def torch_silu():
        return torch.mul(F.silu(gate), up, out=out)

    def kalo_gelu():
        kalo_activation.gelu_and_mul(out, x)
        return out

    def torch_gelu():
        return torch.mul(F.gelu(gate), up, out=out)

    def kalo_gelu_tanh():
        kalo_activation.act_and_mul(out, x, "gelu_tanh")
        return out

    def torch_gelu_tanh():
        return torch.mul(F.gelu(gate, approximate="tanh"), up, out=out)

    return [("silu_and_mul", kalo_silu, torch_silu),
            ("gelu_and_mul", kalo_gelu, torch_gelu),
            ("act_and_mul(gelu_tanh)", kalo_gelu_tanh, torch_gelu_tanh)]


def shapes(quick):
    """(builder, op names, dtype name, rows, size) for every set of tensors;
    each set serves all operations of its family at every thread count."""
    rows = QUICK_ROWS if quick else ROWS
    families = [(norm_operations, NORM_OPS, QUICK_HIDDEN if quick else HIDDEN),
                (activation_operations, ACTIVATION_OPS, QUICK_D if quick else D)]
    for builder, names, sizes in families:
        for dtype_name in DTYPES:
            for r in rows:
                for size in sizes:
                    yield builder, names, dtype_name, r, size


def fastest_call_seconds(call):
    """Warms up with one call, then calls until CALIBRATION_SECONDS have
    passed (at least once) and returns the fastest call's time: a call
    delayed by the scheduler would otherwise shrink every batch."""
    call()
    fastest, start = float("inf"), time.perf_counter()
    while True:
        t0 = time.perf_counter()
        call()
        t1 = time.perf_counter()
        fastest = min(fastest, t1 - t0)
        if t1 - start >= CALIBRATION_SECONDS:
            return fastest


def batch_seconds_per_call(call, n):
    start = time.perf_counter()
    for _ in range(n):
        call()
    return (time.perf_counter() - start) / n


def measure(kalo_call, torch_call, quick):
    """The median seconds per call of each side, timed in alternating
    rounds."""
    t_kalo = fastest_call_seconds(kalo_call)
    t_torch = fastest_call_seconds(torch_call)
    n_kalo = max(1, round(ROUND_SECONDS / t_kalo))
    n_torch = max(1, round(ROUND_SECONDS / t_torch))
    if quick:
        rounds = QUICK_ROUNDS
    else:
        round_seconds = n_kalo * t_kalo + n_torch * t_torch
        rounds = int(min(MAX_ROUNDS, max(MIN_ROUNDS, CASE_SECONDS // round_seconds)))
        rounds -= 1 - rounds % 2  # odd, so the median is one round's figure
    kalo_times, torch_times = [], []
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(rounds):
            kalo_times.append(batch_seconds_per_call(kalo_call, n_kalo))
            torch_times.append(batch_seconds_per_call(torch_call, n_torch))
    finally:
        if gc_was_enabled:
            gc.enable()
    return statistics.median(kalo_times), statistics.median(torch_times)


def measure_shape(builder, wanted, dtype_name, rows, size, thread_counts, quick, progress):
    """Builds one set of tensors, measures the wanted operations on it and
    returns the results; the tensors go when it returns."""
    results = []
    for name, kalo_call, torch_call in builder(DTYPES[dtype_name], rows, size):
        if name not in wanted:
            continue
        for threads in thread_counts:
            torch.set_num_threads(threads)
            t_kalo, t_torch = measure(kalo_call, torch_call, quick)
            results.append(dict(op=name, dtype=dtype_name, rows=rows, size=size,
                                threads=threads, kalo_us=t_kalo * 1e6,
                                torch_us=t_torch * 1e6, ratio=t_kalo / t_torch))
            print(f"{name} {dtype_name} rows={rows} size={size} threads={threads}: "
                  f"kalo/torch {t_kalo / t_torch:.2f}", file=progress, flush=True)
    return results


def run(thread_counts, quick, name_filter, progress=sys.stderr):
    """Measures every selected case; returns a list of result dicts."""
    results = []
    for builder, names, dtype_name, rows, size in shapes(quick):
        wanted = [n for n in names if name_filter in n]
        if wanted:
            results += measure_shape(builder, wanted, dtype_name, rows, size,
                                     thread_counts, quick, progress)
            gc.collect()
    return results


COLUMNS = ["op", "dtype", "rows", "hidden/d", "threads", "kalo us", "torch us", "kalo/torch"]


def table_rows(results):
    order = sorted(results, key=lambda r: (OP_ORDER.index(r["op"]), r["dtype"] != "float32",
                                           -r["threads"], r["rows"], r["size"]))
    for r in order:
        yield [r["op"], r["dtype"], str(r["rows"]), str(r["size"]), str(r["threads"]),
               f"{r['kalo_us']:.1f}", f"{r['torch_us']:.1f}", f"{r['ratio']:.2f}"]


def format_table(results, markdown):
    rows = list(table_rows(results))
    if markdown:
        lines = ["| " + " | ".join(COLUMNS) + " |",
                 "|" + "|".join(["---"] * 2 + ["---:"] * (len(COLUMNS) - 2)) + "|"]
        lines += ["| " + " | ".join(row) + " |" for row in rows]
        return "\n".join(lines)
    widths = [max(len(c), *(len(row[i]) for row in rows)) for i, c in enumerate(COLUMNS)]

    def line(cells):
        return "  ".join(c.ljust(w) if i < 2 else c.rjust(w)
                         for i, (c, w) in enumerate(zip(cells, widths)))

    return "\n".join([line(COLUMNS), "-" * len(line(COLUMNS))] + [line(r) for r in rows])


def summary(results):
    lines = []
    groups = [("all", results)]
    thread_counts = sorted({r["threads"] for r in results}, reverse=True)
    if len(thread_counts) > 1:
        groups += [(f"{t} thread" + ("s" if t != 1 else ""), [r for r in results if r["threads"] == t])
                   for t in thread_counts]
    for label, group in groups:
        worst = max(group, key=lambda r: r["ratio"])
        at_most_one = sum(r["ratio"] <= 1.0 for r in group)
        lines.append(f"{label}: worst kalo/torch {worst['ratio']:.2f} ({worst['op']} "
                     f"{worst['dtype']} rows={worst['rows']} hidden/d={worst['size']} "
                     f"threads={worst['threads']}); {at_most_one} of {len(group)} "
                     f"cases at or below 1.0")
    return lines


def parse_arguments(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, nargs="+", default=None, metavar="N",
                        help="thread counts to run at (default: PyTorch's default and 1)")
    parser.add_argument("--quick", action="store_true",
                        help=f"a smoke check: rows {QUICK_ROWS}, hidden {QUICK_HIDDEN}, "
                             f"d {QUICK_D}, {QUICK_ROUNDS} rounds")
    parser.add_argument("--filter", default="", metavar="TEXT",
                        help="only the operations whose name contains TEXT")
    parser.add_argument("--markdown", action="store_true",
                        help="print the table as a markdown table")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_arguments(argv)
    default_threads = torch.get_num_threads()
    thread_counts = args.threads or sorted({default_threads, 1}, reverse=True)
    load_before = os.getloadavg()[0]
    start = time.perf_counter()
    results = run(thread_counts, args.quick, args.filter)
    elapsed = time.perf_counter() - start
    torch.set_num_threads(default_threads)

    print(f"torch {torch.__version__}, PyTorch's default thread count {default_threads}, "
          f"timed at {', '.join(map(str, thread_counts))} thread(s), "
          f"{os.cpu_count()} CPUs, load average {load_before:.1f} before the run")
    if _kalo_norm_native is None:
        print("(_kalo_norm_native is not installed: the quantising launchers are left out)")
    if not results:
        print(f"no operation matches --filter {args.filter!r}")
        return 1
    print()
    print(format_table(results, args.markdown))
    print()
    for line in summary(results):
        print(line)
    print(f"{len(results)} cases in {elapsed:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
