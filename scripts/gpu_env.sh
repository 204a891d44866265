# Sourced by the gpu scripts: makes, or reuses, the virtual environment of the
# gpu target (PyTorch's CUDA build, several GB, so kept apart from .venv) and
# puts it first on PATH, with the CUDA toolkit's nvcc.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${KALO_GPU_VENV:-$ROOT/.venv-gpu}"
STAMP="$VENV/.kalo-requirements"
if [[ ! -x "$VENV/bin/python" ]] || ! cmp -s "$ROOT/requirements/gpu.txt" "$STAMP"; then
  python3.11 -m venv "$VENV"
  "$VENV/bin/pip" install --quiet --disable-pip-version-check -r "$ROOT/requirements/gpu.txt"
  cp "$ROOT/requirements/gpu.txt" "$STAMP"
fi
CUDA_HOME="${CUDA_HOME:-/usr/local/cuda}"
if [[ ! -x "$CUDA_HOME/bin/nvcc" ]]; then
  echo "no nvcc at $CUDA_HOME/bin/nvcc; set CUDA_HOME to a CUDA 13 toolkit" >&2
  exit 1
fi
export CUDA_HOME
export CUDACXX="$CUDA_HOME/bin/nvcc"
export PATH="$VENV/bin:$CUDA_HOME/bin:$PATH"
cd "$ROOT"
