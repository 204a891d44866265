#!/usr/bin/env bash
# Builds the gpu target: the modules compiled by nvcc for sm_80 and sm_90,
# installed into the gpu virtual environment (.venv-gpu, made on first use).
# The build folder build/gpu is kept, so a rebuild compiles only what changed.
# Extra arguments go to pip, e.g. -vv -Ccmake.define.KALO_GPU_PTXAS_VERBOSE=ON
# to see ptxas's report of each kernel as it compiles.
source "$(dirname "${BASH_SOURCE[0]}")/gpu_env.sh"
pip install --quiet --disable-pip-version-check --no-build-isolation \
  -Cbuild-dir=build/gpu -Ccmake.define.KALO_TARGET=gpu "$@" .
