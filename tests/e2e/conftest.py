"""Shared fixtures of the end-to-end tests (Debian's pytest, real binary).

conector   an Entorno (fakes/conector.py): a temporary home with a fake
           xdg-open; every process it started is ended after the test.
"""

import pytest

from fakes.conector import Entorno


@pytest.fixture
def conector(tmp_path):
    entorno = Entorno(tmp_path)
    try:
        yield entorno
    finally:
        entorno.parar_todo()
