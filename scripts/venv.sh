# Sourced by env.sh and gpu_env.sh. kalo_venv DIR REQUIREMENTS makes the
# virtual environment DIR from the requirements file, or reuses it when it
# was made from the same file, and puts it first on PATH.
kalo_venv() {
  local venv="$1" requirements="$2"
  local stamp="$venv/.kalo-requirements"
  if [[ ! -x "$venv/bin/python" ]] || ! cmp -s "$requirements" "$stamp"; then
    python3.11 -m venv "$venv"
    "$venv/bin/pip" install --quiet --disable-pip-version-check -r "$requirements"
    cp "$requirements" "$stamp"
  fi
  export PATH="$venv/bin:$PATH"
}
