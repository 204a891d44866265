"""The tests of the gpu target run in its venv (scripts/gpu_check.sh), with
PyTorch's CUDA build; elsewhere they are skipped. Run them with
--confcutdir=tests/gpu: the conftest above this folder belongs to the host
target and imports its CPU stand-in, which the gpu build does not have."""

from pathlib import Path

import pytest
import torch

HERE = Path(__file__).resolve().parent


def pytest_collection_modifyitems(config, items):
    if torch.version.cuda is not None:
        return
    skip = pytest.mark.skip(reason="gpu target: runs in the gpu venv (scripts/gpu_check.sh)")
    for item in items:
        if HERE in Path(str(item.path)).resolve().parents:
            item.add_marker(skip)
