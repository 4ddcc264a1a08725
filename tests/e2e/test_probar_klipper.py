"""The connection test of the control page against a fake Moonraker."""

import time

import pytest

from fakes.conector import puerto_cerrado


def test_probar_devuelve_el_estado_de_la_impresora(conector, moonraker):
    moonraker.estado, moonraker.progreso, moonraker.duracion = "printing", 0.5, 3600
    moonraker.archivo, moonraker.api_key = "piezas/caja.gcode", "clave-1"
    p = conector.iniciar()
    estado, r = p.api("/api/probar", {"tipo": "klipper", "ip": " 127.0.0.1 ",
                                      "puerto": moonraker.puerto, "apikey": "clave-1"})
    assert estado == 200, r
    assert r["ok"] is True
    assert r["estado"] == {"estado": "printing", "pct": 50, "restante": 60, "archivo": "caja.gcode",
                           "capa": 3, "capas": 120, "tBoquilla": 215, "tCama": 60}
    consulta = moonraker.peticiones[0]["query"]
    assert consulta == "print_stats&display_status&virtual_sdcard&extruder&heater_bed"


def test_probar_con_clave_mala_explica_el_fallo(conector, moonraker):
    moonraker.api_key = "buena"
    p = conector.iniciar()
    inicio = time.monotonic()
    estado, r = p.api("/api/probar", {"tipo": "klipper", "ip": "127.0.0.1",
                                      "puerto": moonraker.puerto, "apikey": "mala"}, limite=30)
    assert estado == 400
    assert r["error"] == "La impresora no acepta la contraseña, el código o la clave API. Revísalos."
    assert time.monotonic() - inicio >= 14  # an offline status does not end the test early


def test_probar_puerto_cerrado(conector):
    p = conector.iniciar()
    with puerto_cerrado() as puerto:
        estado, r = p.api("/api/probar", {"tipo": "klipper", "ip": "127.0.0.1",
                                          "puerto": puerto}, limite=30)
    assert estado == 400
    assert r["error"] == "La impresora responde pero no en ese puerto. ¿Es el tipo correcto?"


def test_probar_impresora_muda(conector, moonraker):
    moonraker.silencio = True
    p = conector.iniciar()
    estado, r = p.api("/api/probar", {"tipo": "klipper", "ip": "127.0.0.1",
                                      "puerto": moonraker.puerto}, limite=30)
    assert estado == 400
    # The read times out after 8 s, and that failure is what the test reports.
    assert r["error"] == ("No llego a la impresora. ¿Está encendida y en la misma red que este "
                          "equipo? Revisa la IP.")


@pytest.mark.parametrize("cuerpo, error", [
    ({"tipo": "klipper", "ip": ""}, "Falta la IP de la impresora"),
    ({"tipo": "Bambu", "ip": "10.0.0.1"}, 'Tipo de impresora desconocido: "Bambu"'),
    ({"tipo": "bambu", "ip": "10.0.0.1", "codigo": "1234"},
     "Faltan el número de serie o el código de acceso"),
])
def test_probar_ajustes_invalidos(conector, cuerpo, error):
    p = conector.iniciar()
    estado, r = p.api("/api/probar", cuerpo)
    assert (estado, r) == (400, {"error": error})
