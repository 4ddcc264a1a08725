"""Fault matrix: the real program against peers that fail in every way a
network and a device can, one row per peer and fault.

Peers: the workshop site, ntfy, a Klipper printer (Moonraker over HTTP) and
a Creality printer (a WebSocket session). Each row runs the whole program in
a home of its own, signed in to a fake site, with one printer "Voron":

 1. everything works: the printer is read, its status reaches the site;
 2. the fault starts, and the program must say so in the user's words: in
    the printer's status of the page's state (/api/estado), in the activity
    log (and the process log), or in the status line;
 3. the fault ends, and the program must recover by itself: the status is
    normal again, the upload or the notification goes through.

Every row also checks that the process is alive, that conector.json lost
nothing (equal as JSON; the refresh token may have rotated, but the saved
one must be the one the site accepts now), and that no text the program
shows or keeps (log lines, status line, status fields, the site's status
document) is longer than LARGO_MAX, whatever the peer sent.

The program's time limits are fixed (8 s per printer request, 9 s per
read, a read every 10 s, 15 s per site or ntfy request), so a row takes
20 to 60 seconds; the rows therefore run side by side, each in a thread of
its own started by the module's `corridas` fixture, and each test waits for
its own row. Only loopback addresses are used.
"""

from __future__ import annotations

import json
import re
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Optional, Union

import pytest

from fakes.conector import Entorno, esperar
from fakes.creality_falso import CrealityFalso
from fakes.moonraker_hostil import MoonrakerHostil, anidada, con_valor, cortada, enorme, html, sin_fin
from fakes.ntfy_falso import NtfyFalso
from fakes.puerta import Puerta
from fakes.sitio_falso import SitioFalso

EMAIL, CLAVE = "ana@taller.es", "secreta"
NOMBRE = "Voron"
LARGO_MAX = 500  # characters of any text the program shows or keeps

MSG_PUERTO = "La impresora responde pero no en ese puerto. ¿Es el tipo correcto?"
MSG_NO_LLEGO = "No llego a la impresora. ¿Está encendida y en la misma red que este equipo? Revisa la IP."
# A JSON decoder's complaint, in whatever words: the answer was not the JSON expected.
DECODIFICAR = re.compile(r"JSON")
# A site or ntfy that never answers: the request's own limit ended it.
PLAZO = re.compile(r"Client\.Timeout|deadline exceeded|i/o timeout")
RECHAZO = re.compile(r"connection refused")

PAGINA_HTML = ("<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head>"
               "<body><center><h1>502 Bad Gateway</h1></center><hr><center>nginx</center></body></html>")
ARCHIVO = "caja.gcode"
ARCHIVO_LATIN1 = "pieza_\ufffd.gcode"

Esperado = Union[str, re.Pattern, None]  # exact text, a pattern it must contain, or no failure at all


@dataclass(frozen=True)
class Fila:
    par: str       # sitio, ntfy, klipper, creality
    averia: str
    esperado: Esperado

    @property
    def id(self) -> str:
        return f"{self.par}-{self.averia}"


FILAS = [
    # The workshop site (a status upload and the reload of the printer list).
    Fila("sitio", "caida", RECHAZO),
    Fila("sitio", "muda", PLAZO),
    Fila("sitio", "500", "HTTP 500"),
    Fila("sitio", "html", DECODIFICAR),        # 200 with a page: only reads can tell
    Fila("sitio", "token_revocado", "JWT invalid"),
    Fila("sitio", "tormenta_401", "JWT expired"),
    # ntfy (a notification at a pause; the next one, at the end, must arrive).
    Fila("ntfy", "caida", RECHAZO),
    Fila("ntfy", "muda", PLAZO),
    Fila("ntfy", "500", "HTTP 500"),
    Fila("ntfy", "html", None),                # 200 with a page is a notification sent
    Fila("ntfy", "401", "HTTP 401"),           # a revoked token: every message refused
    # A Klipper printer.
    Fila("klipper", "rechaza", MSG_PUERTO),
    Fila("klipper", "apagada", MSG_NO_LLEGO),  # connection attempts get no answer
    Fila("klipper", "medio_abierta", MSG_NO_LLEGO),
    Fila("klipper", "cortada", DECODIFICAR),   # the body ends half-way: what came is decoded
    Fila("klipper", "enorme", DECODIFICAR),    # 100 MiB: only the first 4 MiB are read
    Fila("klipper", "sin_fin", DECODIFICAR),
    Fila("klipper", "anidada", DECODIFICAR),   # 100,000 levels where a file name belongs
    Fila("klipper", "goteo", MSG_NO_LLEGO),    # one byte every half second
    Fila("klipper", "html", DECODIFICAR),
    Fila("klipper", "latin1", None),           # a status, with U+FFFD in the file name
    # A Creality printer: its session survives a message it cannot use, and
    # comes back after one it must refuse.
    Fila("creality", "anidada", None),
    Fila("creality", "enorme", re.compile(r".")),
]


# =====================================================================
# One row's world
# =====================================================================

class Mundo:
    """The program, the fake site, ntfy and the printer of one row, with a
    door (fakes/puerta.py) in front of the peer whose connections fail."""

    def __init__(self, carpeta, fila: Fila):
        self.fila = fila
        self.entorno = Entorno(carpeta)
        self._parar = []
        self.sitio = SitioFalso({EMAIL: CLAVE}).iniciar()
        self._parar.append(self.sitio.parar)
        self.sitio.sembrar("ajustes", {"impresoras": [{"id": "p1", "nombre": NOMBRE}]})
        self.ntfy = NtfyFalso().iniciar()
        self._parar.append(self.ntfy.parar)
        if fila.par == "creality":
            self.imp = CrealityFalso().iniciar()
            self.imp.reportes = [{"state": 1, "printProgress": 40, "printFileName":
                                  f"/usr/data/printer_data/gcodes/{ARCHIVO}", "nozzleTemp": 215}]
        else:
            self.imp = MoonrakerHostil().iniciar()
            self.imp.estado, self.imp.progreso, self.imp.duracion = "printing", 0.4, 600
            self.imp.archivo = ARCHIVO
        self._parar.append(self.imp.parar)
        self.puerta: Optional[Puerta] = None
        necesita_puerta = {"sitio": ("caida", "muda"), "ntfy": ("caida", "muda"),
                           "klipper": ("rechaza", "apagada", "medio_abierta", "goteo")}
        if fila.averia in necesita_puerta.get(fila.par, ()):
            destino = {"sitio": self.sitio, "ntfy": self.ntfy}.get(fila.par, self.imp).puerto
            self.puerta = Puerta(destino).iniciar()
            self._parar.append(self.puerta.parar)
        self.p = None

    def cerrar(self) -> None:
        self.entorno.parar_todo()
        for parar in reversed(self._parar):
            parar()

    # ------------------------------------------------------------ start

    def empezar(self) -> None:
        url_sitio = self.sitio.url
        if self.fila.par == "sitio" and self.puerta:
            url_sitio = self.puerta.url
            # The project's address is the door too, so every request crosses it.
            self.sitio.config_js = (f'window.FORJADEX_CONFIG = {{ SUPABASE_URL: "{url_sitio}", '
                                    "SUPABASE_ANON_KEY: '{key}' };\n")
        url_ntfy = self.puerta.url if self.fila.par == "ntfy" and self.puerta else self.ntfy.url
        puerto = self.puerta.puerto if self.fila.par == "klipper" and self.puerta else self.imp.puerto
        self.entorno.escribir_config({"ntfy": url_ntfy, "arranque": False, "impresoras": {"p1": {
            "id": "p1", "nombre": NOMBRE, "tipo": "klipper" if self.fila.par != "creality" else "creality",
            "ip": "127.0.0.1", "puerto": puerto}}})
        self.p = self.entorno.iniciar()
        r = self.p.api("/api/entrar", {"site": url_sitio + "/", "email": EMAIL, "clave": CLAVE}, limite=45)
        assert r == (200, {"ok": True}), r
        esperar(lambda: (self.vivo() or {}).get("estado") == "printing", 30, 0.3, "el primer estado")
        esperar(lambda: (self.sitio.doc("e-p1") or {}).get("estado") == "printing", 20, 0.3,
                "el primer estado en el sitio")
        esperar(lambda: self.hay_linea(f"{NOMBRE}: conectada (imprimiendo)"), 10, 0.3,
                "la impresora conectada en el registro")

    # ------------------------------------------------------------ looking

    def estado(self) -> dict:
        try:
            codigo, st = self.p.api("/api/estado", limite=45)
        except OSError as e:
            raise AssertionError(f"la página de control no contesta ({e}); "
                                 f"vivo={self.p.vivo()}\n{self.p.errores()[-3000:]}") from None
        assert codigo == 200, st
        return st

    def vivo(self) -> Optional[dict]:
        imps = self.estado()["impresoras"] or []
        return imps[0]["vivo"] if imps else None

    def lineas(self, texto: str) -> int:
        """How many lines of the activity log (the page's state) end in `texto`."""
        return sum(1 for l in self.estado()["logs"] or [] if l.endswith("  " + texto))

    def hay_linea(self, texto: str) -> bool:
        """`texto` ends a line of the activity log and of the process log."""
        return self.lineas(texto) > 0 and any(
            l.endswith(" " + texto) for l in self.entorno.leer_log().splitlines())

    def lineas_con(self, prefijo: str) -> list[str]:
        """The activity log's messages that start with `prefijo`."""
        fuera = []
        for l in self.estado()["logs"] or []:
            mensaje = l.split("  ", 1)[1] if "  " in l else l
            if mensaje.startswith(prefijo):
                fuera.append(mensaje)
        return fuera

    def config(self) -> dict:
        return self.entorno.leer_config()

    # ------------------------------------------------------------ checks

    def comprobar_al_final(self, antes: dict) -> None:
        """Alive, nothing lost in conector.json, every text short."""
        assert self.p.vivo(), f"el programa terminó:\n{self.p.errores()[-3000:]}"
        despues = self.config()
        assert despues.get("refresh") == self.sitio.refresco_vigente(), "el token guardado no vale"
        sin = lambda c: {k: v for k, v in c.items() if k != "refresh"}
        assert sin(despues) == sin(antes)

        st = self.estado()
        textos = [("estado", st["estado"])] + [("log", l) for l in st["logs"] or []]
        for imp in st["impresoras"] or []:
            for k, v in (imp.get("vivo") or {}).items():
                textos.append((f"vivo.{k}", v))
        for k, v in (self.sitio.doc("e-p1") or {}).items():
            textos.append((f"e-p1.{k}", v))
        for l in self.entorno.leer_log().splitlines():
            textos.append(("conector.log", l[20:]))  # after "AAAA/MM/DD hh:mm:ss "
        largos = [(d, len(t), t[:120]) for d, t in textos if isinstance(t, str) and len(t) > LARGO_MAX]
        assert not largos, f"textos de más de {LARGO_MAX} caracteres: {largos}"


def coincide(texto: str, esperado: Esperado) -> bool:
    if isinstance(esperado, re.Pattern):
        return bool(esperado.search(texto))
    return texto == esperado


# =====================================================================
# The rows
# =====================================================================

def fila_sitio(m: Mundo) -> None:
    fila, sitio = m.fila, m.sitio
    m.empezar()
    antes = m.config()
    prefijo = f"No se pudo subir el estado de {NOMBRE}: "

    desde = len(sitio.peticiones())
    if fila.averia in ("caida", "muda"):
        m.puerta.poner({"caida": "rechaza", "muda": "muda"}[fila.averia])
    elif fila.averia == "500":
        sitio.fallar("/rest/v1/", 500, PAGINA_HTML, tipo="text/html", veces=None)
    elif fila.averia == "html":
        sitio.fallar("/rest/v1/", 200, PAGINA_HTML, tipo="text/html", veces=None)
    elif fila.averia == "token_revocado":
        sitio.caducar_accesos()
    elif fila.averia == "tormenta_401":
        sitio.fallar("/rest/v1/", 401, json.dumps({"message": "JWT expired", "code": "PGRST301"}),
                     veces=None)

    # A change of state must be uploaded: the upload fails, in the user's words.
    m.imp.estado = "paused"
    if fila.averia == "html":
        # A page with status 200 looks like a stored document; nothing to say.
        esperar(lambda: (m.vivo() or {}).get("estado") == "paused", 30, 0.3, "el estado en pausa")
        esperar(lambda: any(p.ruta == "/rest/v1/docs" and p.metodo == "POST"
                            for p in sitio.peticiones()[desde:]), 20, 0.3, "el intento de subida")
        assert not m.lineas_con(prefijo)
    else:
        fallos = esperar(lambda: m.lineas_con(prefijo), 45, 0.5, "el aviso del fallo de subida")
        assert coincide(fallos[0][len(prefijo):], fila.esperado), fallos
        assert m.hay_linea(fallos[0])
    if fila.averia == "tormenta_401":
        # Every upload meets a 401: the token is renewed once per refusal, no
        # more, and the session survives.
        esperar(lambda: len(m.lineas_con(prefijo)) >= 2, 30, 0.5, "el segundo fallo de subida")
        rest = [p for p in sitio.peticiones()[desde:] if p.ruta.startswith("/rest/v1/")]
        tokens = [p for p in sitio.peticiones()[desde:] if p.ruta == "/auth/v1/token"]
        assert 1 <= len(tokens) <= len(rest) + 1, (len(tokens), len(rest))

    # Reloading the printer list shows the failure in the status line; the
    # printer goes on being watched.
    codigo, r = m.p.api("/api/recargar", {}, limite=45)
    if fila.averia == "token_revocado":
        assert (codigo, r) == (200, {"ok": True})  # the refused token was renewed first
    else:
        assert codigo == 400, r
        linea = m.estado()["estado"]
        assert linea.startswith("No se pudieron leer tus impresoras: "), linea
        err = linea.split(": ", 1)[1]
        assert coincide(err, fila.esperado), linea
        assert r["error"] == err[0].upper() + err[1:]

    # The site comes back: the next status goes up by itself (after a page
    # with status 200 the program believes it did, so only a reload sends it
    # again), and a reload works.
    if m.puerta:
        m.puerta.poner("abierta")
    sitio.quitar_fallos()
    if fila.averia == "html":
        assert m.p.api("/api/recargar", {}, limite=45) == (200, {"ok": True})
    esperar(lambda: (sitio.doc("e-p1") or {}).get("estado") == "paused", 45, 0.5,
            "el estado subido tras la vuelta del sitio")
    assert m.p.api("/api/recargar", {}, limite=45) == (200, {"ok": True})
    assert m.estado()["estado"] == "Vigilando 1 impresora"
    m.comprobar_al_final(antes)


def fila_ntfy(m: Mundo) -> None:
    fila, ntfy = m.fila, m.ntfy
    m.empezar()
    antes = m.config()
    prefijo = "No se pudo mandar el aviso al móvil: "

    if fila.averia in ("caida", "muda"):
        m.puerta.poner({"caida": "rechaza", "muda": "muda"}[fila.averia])
    elif fila.averia == "500":
        ntfy.estado = 500
    elif fila.averia == "html":
        ntfy.cuerpo = PAGINA_HTML.replace("502 Bad Gateway", "Bienvenido")
    elif fila.averia == "401":
        ntfy.estado, ntfy.tipo = 401, "application/json"
        ntfy.cuerpo = json.dumps({"code": 40101, "http": 401, "error": "unauthorized"})

    m.imp.estado = "paused"
    esperar(lambda: m.lineas(f"⏸ {NOMBRE} está en pausa"), 30, 0.5, "la pausa en el registro")
    if fila.esperado is None:
        esperar(lambda: ntfy.mensajes, 20, 0.3, "el aviso de la pausa")
        time.sleep(1)
        assert not m.lineas_con(prefijo)
    else:
        fallos = esperar(lambda: m.lineas_con(prefijo), 30, 0.5, "el fallo del aviso")
        assert coincide(fallos[0][len(prefijo):], fila.esperado), fallos
        assert m.hay_linea(fallos[0])
        if fila.averia == "401":
            assert len(ntfy.rutas_pedidas) == 1  # a refused notification is not sent again

    # ntfy comes back: the next event reaches the phone.
    if m.puerta:
        m.puerta.poner("abierta")
    ntfy.estado, ntfy.cuerpo = 200, None
    m.imp.estado, m.imp.progreso = "complete", 1.0
    esperar(lambda: any(x["json"]["title"] == f"✅ {NOMBRE} ha terminado" for x in ntfy.mensajes),
            45, 0.5, "el aviso del final")
    m.comprobar_al_final(antes)


def fila_klipper(m: Mundo) -> None:
    fila, imp = m.fila, m.imp
    m.empezar()
    antes = m.config()

    averias = {"cortada": cortada, "enorme": lambda: enorme(100), "sin_fin": sin_fin,
               "anidada": lambda: anidada(100_000), "html": html,
               "latin1": lambda: con_valor(b'"pieza_\xf1.gcode"', estado="paused")}
    if m.puerta:
        m.puerta.poner({"rechaza": "rechaza", "apagada": "sorda", "medio_abierta": "muda",
                        "goteo": "goteo"}[fila.averia])
    else:
        imp.cuerpo = averias[fila.averia]()

    if fila.averia == "latin1":
        # Not a failure: the status shows (paused, so that it is uploaded at
        # once), the byte that is not UTF-8 read as U+FFFD.
        v = esperar(lambda: (lambda v: v if v.get("estado") != "printing" else None)(m.vivo() or {}),
                    30, 0.3, "el estado con el nombre en Latin-1")
        assert (v["estado"], v["archivo"]) == ("paused", ARCHIVO_LATIN1), v
        esperar(lambda: (m.sitio.doc("e-p1") or {}).get("archivo") == ARCHIVO_LATIN1, 20, 0.5,
                "el nombre en Latin-1 en el sitio")
        assert not m.lineas_con(f"{NOMBRE}: sin conexión")
    else:
        v = esperar(lambda: (lambda v: v if v.get("estado") == "offline" else None)(m.vivo() or {}),
                    35, 0.3, "el estado sin conexión")
        assert coincide(v.get("error", ""), fila.esperado), v
        # The log keeps the text of the poll that went offline; a later poll
        # may word it differently (an answer cut at another byte under load).
        prefijo = f"{NOMBRE}: sin conexión. "
        lineas = esperar(lambda: m.lineas_con(prefijo), 10, 0.3, "la línea del registro")
        assert coincide(lineas[0][len(prefijo):], fila.esperado), lineas
        assert m.hay_linea(lineas[0])
        doc = esperar(lambda: (lambda d: d if d.get("estado") == "offline" else None)(
            m.sitio.doc("e-p1") or {}), 20, 0.3, "el estado sin conexión en el sitio")
        assert doc["error"] == v["error"]

    # The printer is well again: the status is normal once more, by itself.
    if m.puerta:
        m.puerta.poner("abierta")
    imp.cuerpo = None
    esperar(lambda: (lambda v: v.get("estado") == "printing" and v.get("archivo") == ARCHIVO
                     and "error" not in v)(m.vivo() or {}), 35, 0.3, "el estado normal")
    if fila.averia != "latin1":
        esperar(lambda: m.lineas(f"{NOMBRE}: conectada (imprimiendo)") == 2, 10, 0.3,
                "la vuelta en el registro")
    m.comprobar_al_final(antes)


def fila_creality(m: Mundo) -> None:
    fila, imp = m.fila, m.imp
    m.empezar()
    antes = m.config()
    if fila.averia == "anidada":
        # Nested far too deep where a file name belongs: the message is of no
        # use, but the session goes on and reads the next one.
        assert imp.empujar('{"printFileName":' + "[" * 100_000 + "]" * 100_000 + "}") == 1
        assert imp.empujar(json.dumps({"printFileName": "/usr/data/printer_data/gcodes/otra.gcode"})) == 1
        v = esperar(lambda: (lambda v: v if v.get("archivo") == "otra.gcode" else None)(m.vivo() or {}),
                    15, 0.3, "el mensaje siguiente")
        assert v["estado"] == "printing"
        assert imp.conexiones == 1 and not m.lineas_con(f"{NOMBRE}: sin conexión")
    else:
        # 20 MiB in one message: refused, the session ends and is opened again.
        imp.empujar('{"printFileName":"' + "A" * (20 * 1024 * 1024) + '"}')
        v = esperar(lambda: (lambda v: v if v.get("estado") == "offline" else None)(m.vivo() or {}),
                    20, 0.3, "el estado sin conexión")
        assert coincide(v.get("error", ""), fila.esperado), v
        assert m.hay_linea(f"{NOMBRE}: sin conexión. {v['error']}")
        esperar(lambda: (m.vivo() or {}).get("estado") == "printing", 20, 0.3, "la sesión nueva")
        assert imp.conexiones == 2
    m.comprobar_al_final(antes)


def correr(fila: Fila, carpeta) -> None:
    m = Mundo(carpeta, fila)
    try:
        {"sitio": fila_sitio, "ntfy": fila_ntfy, "klipper": fila_klipper,
         "creality": fila_creality}[fila.par](m)
    finally:
        m.cerrar()


@pytest.fixture(scope="module")
def corridas(request, tmp_path_factory):
    """Starts every selected row at once; each test then waits for its own."""
    filas = [it.callspec.params["fila"] for it in request.session.items
             if it.module is request.module and "fila" in getattr(getattr(it, "callspec", None), "params", {})]
    with ThreadPoolExecutor(max_workers=max(1, len(filas)), thread_name_prefix="fila") as pool:
        yield {f.id: pool.submit(correr, f, tmp_path_factory.mktemp(f.id)) for f in filas}


@pytest.mark.parametrize("fila", FILAS, ids=lambda f: f.id)
def test_fallo(corridas, fila):
    corridas[fila.id].result(timeout=240)
