"""Shared fixtures of the end-to-end tests (Debian's pytest, real binary).

conector   an Entorno (fakes/conector.py): a temporary home with a fake
           xdg-open; every process it started is ended after the test.
"""

import shutil
import tempfile

import pytest

from fakes.conector import Entorno


# pytest keeps the folders of its last runs in the temporary folder; these
# tests leave nothing there: their folders live in one made for the run and
# removed when it ends.
def pytest_configure(config):
    if config.option.basetemp is None:
        config.option.basetemp = tempfile.mkdtemp(prefix="fjdx-e2e-")
        config._fjdx_basetemp = config.option.basetemp


def pytest_unconfigure(config):
    base = getattr(config, "_fjdx_basetemp", None)
    if base:
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def conector(tmp_path):
    entorno = Entorno(tmp_path)
    try:
        yield entorno
    finally:
        entorno.parar_todo()
