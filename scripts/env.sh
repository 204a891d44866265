# Sourced by the other scripts: makes, or reuses, the virtual environment of
# the host target and puts it first on PATH.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${KALO_VENV:-$ROOT/.venv}"
STAMP="$VENV/.kalo-requirements"
if [[ ! -x "$VENV/bin/python" ]] || ! cmp -s "$ROOT/requirements/host.txt" "$STAMP"; then
  python3.11 -m venv "$VENV"
  "$VENV/bin/pip" install --quiet --disable-pip-version-check -r "$ROOT/requirements/host.txt"
  cp "$ROOT/requirements/host.txt" "$STAMP"
fi
export PATH="$VENV/bin:$PATH"
cd "$ROOT"
