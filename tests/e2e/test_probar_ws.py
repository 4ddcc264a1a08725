"""The connection test of the control page against fake Creality and Elegoo
printers, which keep a WebSocket open instead of being polled."""

import json
import re
import time

import pytest

from fakes.conector import puerto_cerrado
from fakes.creality_falso import PETICION, CrealityFalso
from fakes.elegoo_falso import ElegooFalso

PUERTO_MAL = "La impresora responde pero no en ese puerto. ¿Es el tipo correcto?"
# A loopback address of the fake Elegoo's own, so that its UDP port 3000 is
# unlikely to be taken by anything else on the machine.
HOST_ELEGOO = "127.0.0.77"


@pytest.fixture
def creality():
    f = CrealityFalso().iniciar()
    yield f
    f.parar()


def elegoo_o_saltar(con_udp: bool) -> ElegooFalso:
    f = ElegooFalso(HOST_ELEGOO, con_udp)
    try:
        return f.iniciar()
    except OSError as e:
        pytest.skip(f"no puedo escuchar en UDP {HOST_ELEGOO}:3000 ({e}); el sondeo UDP no se prueba")


def test_creality_pide_parametros_y_devuelve_su_estado(conector, creality):
    creality.reportes = [
        {"model": "K1C", "hostname": "K1C-1A2B"},
        {"state": 1, "printProgress": 42, "printLeftTime": 5430, "deviceState": 1,
         "printFileName": "/usr/data/printer_data/gcodes/pieza.gcode", "nozzleTemp": "219.6",
         "bedTemp0": "55.1", "layer": 7, "TotalLayer": 120, "err": {"errcode": 0, "key": 0}},
    ]
    p = conector.iniciar()
    estado, r = p.api("/api/probar", {"tipo": "creality", "ip": "127.0.0.1",
                                      "puerto": creality.puerto}, limite=30)
    assert estado == 200, r
    assert r == {"ok": True, "estado": {"estado": "printing", "pct": 42, "restante": 91,
                                        "archivo": "pieza.gcode", "capa": 7, "capas": 120,
                                        "tBoquilla": 220, "tCama": 55}}
    # Compact JSON, keys in byte order, one line feed.
    assert creality.recibidos[0] == PETICION + "\n"


def test_elegoo_aprende_el_mainboard_por_udp(conector):
    f = elegoo_o_saltar(con_udp=True)
    try:
        f.status = {"CurrentStatus": [1], "TempOfNozzle": 210.4, "TempOfHotbed": 60.0,
                    "PrintInfo": {"Status": 13, "Progress": 0, "TotalTicks": 3600000,
                                  "CurrentTicks": 900000, "Filename": "caja.gcode",
                                  "CurrentLayer": 10, "TotalLayer": 200}}
        p = conector.iniciar()
        antes = int(time.time())
        estado, r = p.api("/api/probar", {"tipo": "elegoo", "ip": HOST_ELEGOO,
                                          "puerto": f.puerto}, limite=30)
        despues = int(time.time())
        assert estado == 200, r
        assert r == {"ok": True, "estado": {"estado": "printing", "pct": 25, "restante": 45,
                                            "archivo": "caja.gcode", "capa": 10, "capas": 200,
                                            "tBoquilla": 210, "tCama": 60}}
        assert f.sondeos == [b"M99999"]
        primera = f.recibidos[0]
        assert primera.endswith("\n") and "\n" not in primera[:-1]
        datos = json.loads(primera)
        assert list(datos) == ["Data", "Id", "Topic"]
        assert list(datos["Data"]) == ["Cmd", "Data", "From", "MainboardID", "RequestID", "TimeStamp"]
        assert datos["Topic"] == "sdcp/request/" + f.mainboard
        assert datos["Id"] == ""
        d = datos["Data"]
        assert (d["Cmd"], d["Data"], d["From"], d["MainboardID"]) == (0, {}, 1, f.mainboard)
        assert re.fullmatch(r"[0-9a-f]{16}", d["RequestID"])
        assert antes <= d["TimeStamp"] <= despues
        # Compact: no blank after the separators.
        assert primera == json.dumps(datos, separators=(",", ":")) + "\n"
    finally:
        f.parar()


def test_elegoo_con_serie_no_sondea(conector):
    f = ElegooFalso(HOST_ELEGOO, con_udp=False).iniciar()
    try:
        f.status = {"CurrentStatus": [0], "TempOfNozzle": 24.6,
                    "PrintInfo": {"Status": 9, "Progress": 100, "Filename": "/usb/anillo.gcode"}}
        p = conector.iniciar()
        estado, r = p.api("/api/probar", {"tipo": "elegoo", "ip": f"{HOST_ELEGOO}:{f.puerto}",
                                          "serie": "SERIE-CC-01"}, limite=30)
        assert estado == 200, r
        assert r["estado"] == {"estado": "finish", "pct": 100, "restante": 0,
                               "archivo": "anillo.gcode", "tBoquilla": 25}
        assert json.loads(f.recibidos[0])["Topic"] == "sdcp/request/SERIE-CC-01"
    finally:
        f.parar()


@pytest.mark.parametrize("cuerpo", [
    {"tipo": "creality"},
    {"tipo": "elegoo", "serie": "SERIE-CC-01"},
])
def test_puerto_cerrado(conector, cuerpo):
    p = conector.iniciar()
    with puerto_cerrado() as puerto:
        estado, r = p.api("/api/probar", {"ip": "127.0.0.1", "puerto": puerto, **cuerpo},
                          limite=30)
    assert (estado, r) == (400, {"error": PUERTO_MAL})
