#!/usr/bin/env bash
# Builds the stand-in and the modules, with the test-only modules, under a
# sanitizer and runs their tests but the exhaustive math checks:
#
#   bash scripts/sanitize.sh address|thread [pytest arguments]
#
# The build installs into build/sanitize-KIND/site, put first on the import
# path, so the environment's own build is left as it is. Python and PyTorch
# are not instrumented: the sanitizer's runtime is preloaded, and PyTorch's
# libraries are found through the library path. Not part of CI.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
kind="${1:?usage: sanitize.sh address|thread [pytest arguments]}"
shift
case "$kind" in
  address) runtime=libasan.so ;;
  thread) runtime=libtsan.so ;;
  *) echo "sanitize.sh: address or thread, not $kind" >&2; exit 2 ;;
esac
out="$ROOT/build/sanitize-$kind"
rm -rf "$out/site"
pip install --quiet --no-build-isolation --no-deps --target "$out/site" \
  -Cbuild-dir="$out/build" -Ccmake.define.KALO_BUILD_TESTING=ON \
  -Ccmake.define.KALO_SANITIZE="$kind" .

torch_lib="$(python -c 'import os, torch; print(os.path.join(os.path.dirname(torch.__file__), "lib"))')"
export PYTHONPATH="$out/site${PYTHONPATH:+:$PYTHONPATH}"
export LD_LIBRARY_PATH="$torch_lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
# The C++ library too, so that the runtime finds the functions it intercepts
# (__cxa_throw) when it starts: Python itself does not load it.
export LD_PRELOAD="$(g++ -print-file-name=$runtime):$(g++ -print-file-name=libstdc++.so)"
# No leak report: CPython keeps its objects until exit by design. A failed
# allocation returns null, as without the sanitizer, for the tests of
# memory that cannot be had; a quarantine of freed memory small enough for
# the tests' bounds on resident memory.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:allocator_may_return_null=1:quarantine_size_mb=16}"
# ThreadSanitizer keeps mappings of its own for every thread that has run,
# so test_short_lived_threads_give_their_memory_back fails its bound on the
# count of mappings (the same loop over PyTorch's own operators grows it as
# much); the test's races, if any, are reported all the same.
export TSAN_OPTIONS="${TSAN_OPTIONS:-allocator_may_return_null=1:suppressions=$ROOT/scripts/tsan_suppressions.txt}"
python -m pytest -q -p no:cacheprovider \
  --deselect host_gpu/tests/test_host_gpu.py::test_rsqrt_is_correctly_rounded_for_every_float \
  --deselect host_gpu/tests/test_host_gpu.py::test_array_math_and_conversions_match_the_scalar_forms_for_every_input \
  "$@"
