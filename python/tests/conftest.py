"""What every test run of the module shares: the files its tests write under
pytest's temporary folder (tmp_path, tmp_path_factory) are removed when the
run ends, so that no run leaves its corpora in the system's temporary folder.
A folder given with --basetemp is the caller's, and is left as it is."""
import shutil

import pytest


@pytest.fixture(scope="session", autouse=True)
def remove_temporary_files(request, tmp_path_factory):
    yield
    if request.config.option.basetemp is None:
        shutil.rmtree(tmp_path_factory.getbasetemp(), ignore_errors=True)
