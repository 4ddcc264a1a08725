"""Bambu Lab printers from end to end: the connector's own MQTT client against
a byte-exact fake broker (fakes/mqtt_falso.py) and against Debian's
mosquitto (fakes/mosquitto.py), through the control page's connection test
and through the running engine up to the status document on a fake site.

What a Bambu Lab printer in LAN mode expects, as the connector promises it:
TLS without certificate checks, a clean MQTT 3.1.1 session for the user
"bblp" with the access code as password and a keep-alive of 60 s, a
subscription to device/<SERIE>/report, one "pushall" request on
device/<SERIE>/request, then a PINGREQ every 30 s; QoS 1 reports are
acknowledged.
"""

import concurrent.futures
import re
import time

import pytest

from fakes.conector import esperar, puerto_cerrado
from fakes.mosquitto import Mosquitto
from fakes.mqtt_falso import (BASURA, CONNECT, PINGREQ, PINGRESP_PRIMERO, PUBACK, PUBLISH,
                              SILENCIO, SUBSCRIBE, BrokerFalso, cortado, grande, publish)
from fakes.sitio_falso import SitioFalso

SERIE, CODIGO = "AB12CD34", "12345678"
REPORT = f"device/{SERIE}/report"
PUSHALL = b'{"pushing":{"sequence_id":"0","command":"pushall","version":1,"push_target":1}}'

MSG_CODIGO = ("Código de acceso incorrecto. Míralo en la pantalla de la impresora "
              "(Ajustes › WLAN/Red) y vuelve a ponerlo.")
MSG_LAN = ("La impresora no deja conectarse. Activa el «Modo LAN» (y en firmwares nuevos el "
           "«Modo desarrollador») en Ajustes › Red.")
MSG_INESPERADA = "Respuesta inesperada de la impresora"
MSG_NO_LLEGO = ("No llego a la impresora. ¿Está encendida y en la misma red que este equipo? "
                "Revisa la IP.")


def probar(p, puerto, serie=" ab12cd34 ", codigo=CODIGO):
    """The page's connection test for a Bambu Lab printer on 127.0.0.1."""
    return p.api("/api/probar", {"tipo": "bambu", "ip": "127.0.0.1", "puerto": puerto,
                                 "serie": serie, "codigo": codigo}, limite=30)


def en_paralelo(trabajos: dict) -> dict:
    """Runs each callable of `trabajos` on a thread of its own; returns the
    results under the same keys."""
    with concurrent.futures.ThreadPoolExecutor(len(trabajos)) as ex:
        futuros = {k: ex.submit(f) for k, f in trabajos.items()}
        return {k: f.result() for k, f in futuros.items()}


@pytest.fixture
def brokers():
    """Makes started fake brokers; all are stopped after the test."""
    hechos = []

    def nuevo(connack=0, **opciones):
        b = BrokerFalso(connack, **opciones).iniciar()
        hechos.append(b)
        return b

    yield nuevo
    for b in hechos:
        b.parar()


def test_sesion_byte_a_byte_y_estado_del_informe(conector, brokers):
    broker = brokers()
    # The printer answers the pushall request with a full report.
    broker.tras_publicar = [publish(REPORT, (
        b'{"print":{"gcode_state":"prepare","mc_percent":"57","mc_remaining_time":73.9,'
        b'"subtask_name":"","gcode_file":"/sdcard/cache/part.gcode","layer_num":10,'
        b'"total_layer_num":200,"nozzle_temper":219.6,"bed_temper":60.4,'
        b'"print_error":50348044},"info":{"x":1}}'))]
    p = conector.iniciar()

    assert probar(p, broker.puerto) == (200, {"ok": True, "estado": {
        "estado": "printing", "pct": 57, "restante": 73, "archivo": "part.gcode", "capa": 10,
        "capas": 200, "tBoquilla": 220, "tCama": 60, "error": "Error de la impresora 300400C"}})

    primeros = broker.paquetes(conexion=1)[:3]
    assert [q.tipo for q in primeros] == [CONNECT, SUBSCRIBE, PUBLISH], primeros
    connect, subscribe, pushall = (q.crudo for q in primeros)
    # Protocol "MQTT" level 4, flags user+password+clean session, keep-alive
    # 60 s, client id fjdx-<8 hex>, user bblp, the access code.
    assert re.fullmatch(rb"\x10\x29\x00\x04MQTT\x04\xc2\x00\x3c\x00\x0dfjdx-[0-9a-f]{8}"
                        rb"\x00\x04bblp\x00\x0812345678", connect, re.S), connect
    assert subscribe == b"\x82\x1b\x00\x02\x00\x16device/AB12CD34/report\x00"
    assert len(PUSHALL) == 79
    assert pushall == b"\x30\x68\x00\x17device/AB12CD34/request" + PUSHALL


def test_rechazos_y_sesiones_rotas(conector, brokers):
    """Every way a session can fail, tested side by side: each case's
    connection test ends after its 15 s with the last offline message."""
    casos = {
        "código 4": (brokers(4), MSG_CODIGO),
        "código 5": (brokers(5), MSG_CODIGO),
        "código 3": (brokers(3), "La impresora rechazó la conexión (código 3)"),
        "basura": (brokers(BASURA), MSG_INESPERADA),
        "connack corto": (brokers(b"\x20\x01\x00"), MSG_INESPERADA),
        "pingresp primero": (brokers(PINGRESP_PRIMERO), MSG_INESPERADA),
        "sin connack": (brokers(SILENCIO), MSG_NO_LLEGO),
        "9 MiB": (brokers(), "Mensaje demasiado grande"),
        "cortado": (brokers(), None),  # whatever the transport says at end of stream
        "puerto cerrado": (None, MSG_LAN),
    }
    casos["9 MiB"][0].tras_suscribir = [grande()]
    casos["cortado"][0].tras_suscribir = cortado(REPORT)
    p = conector.iniciar()

    def uno(broker):
        inicio = time.monotonic()
        if broker:
            r = probar(p, broker.puerto)
        else:
            with puerto_cerrado() as puerto:
                r = probar(p, puerto)
        return r, time.monotonic() - inicio

    resultados = en_paralelo({k: (lambda b=b: uno(b)) for k, (b, _) in casos.items()})

    (estado, r), tardo = resultados.pop("cortado")
    assert estado == 400 and r["error"] and tardo < 20, (estado, r, tardo)
    assert {k: v[0] for k, v in resultados.items()} == \
        {k: (400, {"error": m}) for k, (_, m) in casos.items() if k != "cortado"}
    assert p.vivo() and p.api("/api/estado")[0] == 200

    # Refused, broken and timed-out sessions are all closed by the program.
    for k, (b, _) in casos.items():
        if b:
            assert b.conexiones(), k
            b.esperar(lambda b: all(c.cerrada for c in b.conexiones()), 5,
                      que=f"cerradas las conexiones ({k})")


def test_informe_retenido_en_mosquitto(conector, tmp_path):
    with Mosquitto(tmp_path, CODIGO) as m:
        m.publicar(REPORT, '{"print":{"gcode_state":"RUNNING","mc_percent":42,'
                           '"mc_remaining_time":73,"subtask_name":"caja","layer_num":10,'
                           '"total_layer_num":200,"nozzle_temper":219.6,"bed_temper":60.2}}',
                   retener=True)
        p = conector.iniciar()
        r = en_paralelo({"bueno": lambda: probar(p, m.puerto),
                         "malo": lambda: probar(p, m.puerto, codigo="87654321")})
        assert r["bueno"] == (200, {"ok": True, "estado": {
            "estado": "printing", "pct": 42, "restante": 73, "archivo": "caja", "capa": 10,
            "capas": 200, "tBoquilla": 220, "tCama": 60}}), m.log()
        assert r["malo"] == (400, {"error": MSG_CODIGO}), m.log()


def test_motor_ping_puback_y_fusion_de_informes(conector, brokers):
    """Slow (~35 s): waits for the first keep-alive ping."""
    EMAIL, CLAVE = "ana@taller.es", "secreta"
    broker = brokers()
    with SitioFalso({EMAIL: CLAVE}) as sitio:
        sitio.sembrar("ajustes", {"impresoras": [{"id": "b1", "nombre": "X1C"}]})
        p = conector.iniciar()
        assert p.api("/api/entrar", {"site": sitio.url + "/", "email": EMAIL, "clave": CLAVE},
                     limite=45) == (200, {"ok": True})
        assert p.api("/api/impresora", {"id": "b1", "tipo": "bambu", "ip": "127.0.0.1",
                                        "puerto": broker.puerto, "serie": "ab12cd34",
                                        "codigo": CODIGO}, limite=40) == (200, {"ok": True})
        broker.esperar(lambda b: len(b.paquetes(conexion=1)) >= 3, 15, que="la sesión")
        hora_connect = broker.paquetes(tipo=CONNECT)[0].hora

        broker.enviar(publish(REPORT, (
            b'{"print":{"gcode_state":"RUNNING","mc_percent":42,"mc_remaining_time":73,'
            b'"subtask_name":"caja","layer_num":10,"total_layer_num":200,'
            b'"nozzle_temper":219.6,"bed_temper":60.2}}'), qos=1, id=0x1234))
        puback = broker.esperar(lambda b: b.paquetes(tipo=PUBACK), 5, que="el PUBACK")
        assert [q.crudo for q in puback] == [b"\x40\x02\x12\x34"]

        doc = esperar(lambda: sitio.doc("e-b1"), 15, que="el documento de estado")
        del doc["actualizado"]
        assert doc == {"estado": "printing", "pct": 42, "restante": 73, "archivo": "caja",
                       "error": "", "capa": 10, "capas": 200, "tBoquilla": 220, "tCama": 60,
                       "tipo": "bambu"}

        # A partial report keeps every field it does not carry.
        broker.enviar(publish(REPORT, b'{"print":{"mc_percent":43}}'))

        def vivo():
            _, st = p.api("/api/estado")
            v = st["impresoras"][0]["vivo"]
            return v if v and v.get("pct") == 43 else None

        assert esperar(vivo, 10, que="el informe parcial") == {
            "estado": "printing", "pct": 43, "restante": 73, "archivo": "caja", "capa": 10,
            "capas": 200, "tBoquilla": 220, "tCama": 60}

        ping = broker.esperar(lambda b: b.paquetes(tipo=PINGREQ), 45, que="el primer PINGREQ")[0]
        assert ping.crudo == b"\xc0\x00"
        assert 28 <= ping.hora - hora_connect <= 40
        assert len(broker.conexiones()) == 1
