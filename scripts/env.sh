# Sourced by the other scripts: makes, or reuses, the virtual environment of
# the host target and puts it first on PATH.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/venv.sh"
kalo_venv "${KALO_VENV:-$ROOT/.venv}" "$ROOT/requirements/host.txt"
cd "$ROOT"
