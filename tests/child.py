"""Runs a piece of Python in a fresh interpreter, for tests that need a
process of their own: its first launch, its thread count, its memory."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

TESTS = Path(__file__).resolve().parent


def run_child(code, timeout=300):
    """Runs `code` (dedented) in a new interpreter that can import the test
    helpers; returns the completed process, its output captured."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS), env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=timeout)


def assert_child_passes(code, timeout=300):
    result = run_child(code, timeout)
    assert result.returncode == 0, (
        f"exit status {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}")
    return result.stdout
