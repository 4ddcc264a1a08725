"""Shared fixtures of the end-to-end tests (Debian's pytest, real binary).

conector   an Entorno (fakes/conector.py): a temporary home with a fake
           xdg-open; every process it started is ended after the test.
sitio      a fake workshop site with one account (EMAIL_PRUEBA, CLAVE_PRUEBA).
moonraker  a fake Klipper printer; ntfy a fake ntfy server.
"""

import shutil
import tempfile

import pytest

from fakes.conector import Entorno
from fakes.moonraker_falso import MoonrakerFalso
from fakes.ntfy_falso import NtfyFalso
from fakes.sitio_falso import CLAVE_PRUEBA, EMAIL_PRUEBA, SitioFalso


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


@pytest.fixture
def sitio():
    with SitioFalso({EMAIL_PRUEBA: CLAVE_PRUEBA}) as s:
        yield s


@pytest.fixture
def moonraker():
    m = MoonrakerFalso().iniciar()
    yield m
    m.parar()


@pytest.fixture
def ntfy():
    n = NtfyFalso().iniciar()
    yield n
    n.parar()
