"""The connection test of the control page against fake PrusaLink, OctoPrint
and Flashforge printers: one printer that answers, one that refuses the
credentials, for each family."""

import json
import re

import pytest

from fakes.flashforge_falso import FlashforgeFalso
from fakes.octoprint_falso import OctoPrintFalso
from fakes.prusalink_falso import PrusaLinkFalso

CLAVE_MALA = "La impresora no acepta la contraseña, el código o la clave API. Revísalos."


@pytest.fixture
def prusa():
    f = PrusaLinkFalso().iniciar()
    yield f
    f.parar()


@pytest.fixture
def octo():
    f = OctoPrintFalso().iniciar()
    yield f
    f.parar()


@pytest.fixture
def flash():
    f = FlashforgeFalso().iniciar()
    yield f
    f.parar()


def test_prusalink_con_digest(conector, prusa):
    prusa.clave, prusa.estado, prusa.progreso, prusa.quedan = "secreto", "PRINTING", 37.5, 90
    prusa.boquilla, prusa.cama, prusa.archivo = 214.6, 59.5, "caja bonita.bgcode"
    p = conector.iniciar()
    estado, r = p.api("/api/probar", {"tipo": "prusalink", "ip": "127.0.0.1",
                                      "puerto": prusa.puerto, "clave": "secreto"})
    assert estado == 200, r
    assert r == {"ok": True, "estado": {"estado": "printing", "pct": 37.5, "restante": 2,
                                        "archivo": "caja bonita.bgcode",
                                        "tBoquilla": 215, "tCama": 60}}
    # The first request goes without credentials; after the challenge every
    # request reuses the nonce with a growing count and a fresh client nonce.
    vistas = [(q["ruta"], q["nc"], q["estado"]) for q in prusa.peticiones]
    assert vistas[:3] == [("/api/v1/status", "", 401), ("/api/v1/status", "00000001", 200),
                          ("/api/v1/job", "00000002", 200)]
    cnonces = [q["cnonce"] for q in prusa.peticiones[1:3]]
    assert all(re.fullmatch(r"[0-9a-f]{16}", c) for c in cnonces) and cnonces[0] != cnonces[1]


def test_prusalink_con_clave_api_sin_contrasena(conector, prusa):
    prusa.api_key, prusa.estado = "k-123", "IDLE"
    p = conector.iniciar()
    estado, r = p.api("/api/probar", {"tipo": "prusalink", "ip": "127.0.0.1",
                                      "puerto": prusa.puerto, "apikey": "k-123"})
    assert (estado, r["estado"]["estado"]) == (200, "idle"), r
    assert [(q["api_key"], q["nc"]) for q in prusa.peticiones] == [("k-123", "")]


def test_octoprint(conector, octo):
    octo.estado, octo.completado, octo.quedan = "Printing", 33.333, 150
    octo.archivo, octo.boquilla, octo.cama = "carpeta/pieza.gcode", 209.6, 60.4
    p = conector.iniciar()
    estado, r = p.api("/api/probar", {"tipo": "octoprint", "ip": "127.0.0.1",
                                      "puerto": octo.puerto, "apikey": "clave"})
    assert estado == 200, r
    assert r["estado"] == {"estado": "printing", "pct": 33.3, "restante": 3,
                           "archivo": "carpeta/pieza.gcode", "tBoquilla": 210, "tCama": 60}
    assert octo.peticiones[:2] == [{"ruta": "/api/job", "api_key": "clave"},
                                   {"ruta": "/api/printer?exclude=sd,state", "api_key": "clave"}]


def test_flashforge(conector, flash):
    flash.estado, flash.progreso, flash.quedan = "printing", 0.42, 1800
    flash.archivo, flash.capa, flash.capas = "/data/caja.gx", 12, 200
    flash.boquilla, flash.cama = 219.6, 55.2
    p = conector.iniciar()
    estado, r = p.api("/api/probar", {"tipo": "flashforge", "ip": "127.0.0.1",
                                      "puerto": flash.puerto, "serie": flash.serie,
                                      "codigo": flash.codigo})
    assert estado == 200, r
    assert r["estado"] == {"estado": "printing", "pct": 42, "restante": 30, "archivo": "caja.gx",
                           "capa": 12, "capas": 200, "tBoquilla": 220, "tCama": 55}
    q = flash.peticiones[0]
    assert q["tipo"] == "application/json"
    assert json.loads(q["cuerpo"]) == {"checkCode": flash.codigo, "serialNumber": flash.serie}


# A refusal does not end the test early (an offline status never does): each
# case waits the test's 15 seconds and then reports the first failure.
@pytest.mark.parametrize("familia", ["prusalink", "octoprint", "flashforge"])
def test_credenciales_rechazadas(conector, prusa, octo, flash, familia):
    prusa.clave = "buena"
    cuerpo, error = {
        "prusalink": ({"puerto": prusa.puerto, "usuario": "maker", "clave": "mala"}, CLAVE_MALA),
        "octoprint": ({"puerto": octo.puerto, "apikey": "mala"}, CLAVE_MALA),
        "flashforge": ({"puerto": flash.puerto, "serie": flash.serie, "codigo": "mal"},
                       "La impresora dice: check code error (revisa el número de serie y el código)"),
    }[familia]
    p = conector.iniciar()
    estado, r = p.api("/api/probar", {"tipo": familia, "ip": "127.0.0.1", **cuerpo}, limite=30)
    assert (estado, r) == (400, {"error": error})
    if familia == "prusalink":
        # Asked without credentials, then once with them; no third try.
        assert [q["estado"] for q in prusa.peticiones[:2]] == [401, 401]
        assert prusa.peticiones[1]["nc"] == "00000001"
