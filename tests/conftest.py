import pytest

import host_gpu


@pytest.fixture
def launches():
    """The stand-in's launch record, emptied before the test; call it to read
    the launches made since."""
    host_gpu.clear()
    host_gpu.last_error()
    return host_gpu.launches
