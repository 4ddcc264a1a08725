"""The network search of the real program in a discovery lab (fakes/lab.py):
the connector alone in one network namespace with a private /24 address,
fake printers of every family on their own addresses in another, joined by a
veth pair. Nothing reaches the machine's real network; where namespaces
cannot be made, the tests are skipped and say why.

The search is started through "/api/buscar" as the page does, and its result
in "/api/estado" is compared with the lab's list exactly: addresses, types,
ports, names, models, serial numbers, notes and order.
"""

from __future__ import annotations

import json
import subprocess
import time

import pytest

from fakes.conector import esperar
from fakes.lab import Lab, motivo_sin_lab

MOTIVO = motivo_sin_lab()
pytestmark = pytest.mark.skipif(MOTIVO is not None, reason=MOTIVO or "")

PUERTO_CONTROL = 7731  # inside the connector's namespace: no one else there

HOSTS = {"klipper": 21, "k1": 22, "prusa": 23, "octoprint": 24, "creality": 25, "silencio": 26,
         "creality_muda": 27, "bambu": 28, "elegoo": 29, "flashforge": 30, "web": 31}

NOTA_PRUSA = "Te falta la contraseña de PrusaLink: pantalla de la impresora › Ajustes › Red › PrusaLink."
NOTA_OCTO = "Te falta la clave API: en OctoPrint › Ajustes › Application Keys."
NOTA_FF = "Te faltan el número de serie y el código: pantalla › Ajustes › Red, activa «Modo solo LAN»."
NOTA_BAMBU = "Te falta el código de acceso: está en la pantalla de la impresora (Ajustes › WLAN/Red)."


def esperado(lab: Lab) -> list[dict]:
    """What the lab holds, as the search must report it, in its order."""
    return [
        {"tipo": "klipper", "ip": lab.ip(21), "nombre": "voron-lab"},
        {"tipo": "klipper", "ip": lab.ip(22), "puerto": 4408, "nombre": "k1-lab"},
        {"tipo": "prusalink", "ip": lab.ip(23), "nombre": "Prusa", "nota": NOTA_PRUSA},
        {"tipo": "octoprint", "ip": lab.ip(24), "puerto": 5000, "nombre": "OctoPrint", "nota": NOTA_OCTO},
        {"tipo": "creality", "ip": lab.ip(25), "nombre": "Creality K1C", "modelo": "K1C"},
        {"tipo": "creality", "ip": lab.ip(27), "nombre": "Creality (K1/K2/Ender-3 V3)"},
        {"tipo": "bambu", "ip": lab.ip(28), "nombre": "P1S-Lab", "modelo": "P1S", "serie": "01S00C123456789",
         "nota": NOTA_BAMBU},
        {"tipo": "elegoo", "ip": lab.ip(29), "nombre": "Saturn-Lab", "modelo": "Centauri Carbon",
         "serie": "E1A2B3C4D5E6F7A8"},
        {"tipo": "flashforge", "ip": lab.ip(30), "nombre": "Flashforge", "nota": NOTA_FF},
    ]


@pytest.fixture
def lab():
    l = Lab()
    try:
        yield l.crear()
    finally:
        l.borrar()


def iniciar_en_lab(conector, lab: Lab):
    conector.envoltorio = lab.en_conector()
    conector.variables["FJDX_BUSQUEDA_PRUEBA"] = json.dumps(lab.opciones_busqueda())
    puente = lab.puente_entrada(PUERTO_CONTROL)
    p = conector.lanzar("--oculto", f"--puerto={PUERTO_CONTROL}", puerto=puente)

    def listo():
        assert p.vivo(), f"el programa terminó al arrancar:\n{p.salida()}\n{p.errores()}"
        return p.responde()
    esperar(listo, 15, que="que la página de control conteste")
    return p


def buscar(p) -> tuple[dict, float]:
    """Starts a search and waits for its end; the final state and the time it took."""
    inicio = time.monotonic()
    assert p.api("/api/buscar", {}) == (200, {"ok": True})
    # A second request while it runs answers the same and starts nothing.
    assert p.api("/api/buscar", {}) == (200, {"ok": True})
    assert p.api("/api/estado")[1]["buscando"] is True

    def terminada():
        _, e = p.api("/api/estado")
        return None if e["buscando"] else e
    estado = esperar(terminada, 50, paso=0.2, que="que la búsqueda termine")
    return estado, time.monotonic() - inicio


def lineas_busqueda(estado: dict) -> list[str]:
    return [l.split("  ", 1)[1] for l in estado["logs"] or [] if "Búsqueda terminada" in l]


def test_la_busqueda_encuentra_el_laboratorio_entero_y_nada_mas(conector, lab, tmp_path):
    registro = tmp_path / "impresoras.log"
    lab.impresoras(HOSTS, registro)
    p = iniciar_en_lab(conector, lab)
    _, antes = p.api("/api/estado")
    assert antes["buscando"] is False and antes["encontradas"] is None

    estado, duracion = buscar(p)
    assert estado["encontradas"] == esperado(lab)
    assert lineas_busqueda(estado) == [f"Búsqueda terminada: encontradas {len(esperado(lab))}"]
    # One search only: the Elegoo printer was probed once per target (the
    # lab's broadcast as the first target, then the network's), and the
    # silent host's port was reached twice: once by the scan, once by the
    # Creality probe.
    recibido = registro.read_text()
    assert recibido.count("sdcp") == 2, recibido
    assert recibido.count("tcp mudo " + lab.ip(26) + " 9999") == 2, recibido
    assert duracion < 45


def test_con_el_puerto_2021_ocupado_la_busqueda_sale_de_otro(conector, lab, tmp_path):
    lab.impresoras({"bambu": 28, "klipper": 21}, tmp_path / "impresoras.log")
    # Another program holds UDP 2021 in the connector's namespace.
    ocupante = subprocess.Popen(
        [*lab.en_conector(), "python3", "-c",
         "import socket,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
         "s.bind(('0.0.0.0',2021)); print('ok',flush=True); time.sleep(120)"],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        assert ocupante.stdout.readline().strip() == b"ok"
        p = iniciar_en_lab(conector, lab)
        estado, _ = buscar(p)
        todos = esperado(lab)
        assert estado["encontradas"] == [todos[0], todos[6]]
    finally:
        ocupante.kill()
        ocupante.wait(5)


def test_una_red_sin_impresoras(conector, lab):
    p = iniciar_en_lab(conector, lab)
    estado, _ = buscar(p)
    assert estado["encontradas"] == []
    assert lineas_busqueda(estado) == ["Búsqueda terminada: no he encontrado impresoras"]
    # The result stays until the next search; a new search replaces it whole.
    assert p.api("/api/estado")[1]["encontradas"] == []
