#!/usr/bin/env bash
# Sets everything up, builds the modules with the test-only modules, and runs
# every test.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
pip install --quiet --no-build-isolation -Ccmake.define.KALO_BUILD_TESTING=ON .
python -m pytest -q "$@"
