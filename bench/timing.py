"""What the benchmark scripts share: the timing of one call and the thread
count option."""

import argparse
import statistics
import time

import torch

MIN_SECONDS = 0.3
MIN_REPEATS = 5


def seconds_per_call(call):
    """The median time of one call, after a warm-up call."""
    call()
    times = []
    start = time.perf_counter()
    while len(times) < MIN_REPEATS or time.perf_counter() - start < MIN_SECONDS:
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def set_threads_from_arguments(description):
    """Parses --threads and applies it to PyTorch, which both sides use."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--threads", type=int, default=None,
                        help="CPU threads for both (default: PyTorch's own choice)")
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
