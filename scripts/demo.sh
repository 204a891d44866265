#!/usr/bin/env bash
# Sets everything up, builds the modules and runs a short demonstration.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
pip install --quiet --no-build-isolation .
python scripts/demo.py
