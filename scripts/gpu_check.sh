#!/usr/bin/env bash
# Builds the gpu target (scripts/gpu_build.sh: the venv and build folder are
# reused) and runs its checks: the compiler's resource and PTX reports of
# every kernel instance, all of which must be built, then the tests of the
# built modules on this machine, which needs no GPU. Extra arguments go to
# pytest.
source "$(dirname "${BASH_SOURCE[0]}")/gpu_env.sh"
bash scripts/gpu_build.sh
python scripts/check_gpu_kernels.py --require-all
python -m pytest -q --confcutdir=tests/gpu tests/gpu "$@"
