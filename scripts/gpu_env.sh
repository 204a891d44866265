# Sourced by the gpu scripts: makes, or reuses, the virtual environment of the
# gpu target (PyTorch's CUDA build, several GB, so kept apart from .venv) and
# puts it first on PATH, with the CUDA toolkit's nvcc.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CUDA_HOME="${CUDA_HOME:-/usr/local/cuda}"
if [[ ! -x "$CUDA_HOME/bin/nvcc" ]]; then
  echo "no nvcc at $CUDA_HOME/bin/nvcc; set CUDA_HOME to a CUDA 13 toolkit" >&2
  exit 1
fi
export CUDA_HOME
export CUDACXX="$CUDA_HOME/bin/nvcc"
export PATH="$CUDA_HOME/bin:$PATH"
source "$ROOT/scripts/venv.sh"
kalo_venv "${KALO_GPU_VENV:-$ROOT/.venv-gpu}" "$ROOT/requirements/gpu.txt"
cd "$ROOT"
