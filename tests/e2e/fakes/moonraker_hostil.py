"""A Moonraker that answers its object query with hostile bodies.

MoonrakerHostil is the fake Moonraker of moonraker_falso.py (same fields,
same status) with one more switch, `cuerpo`: while it is None the answer is
the normal one; otherwise every object query is answered with status 200
and that body instead. A body (class Cuerpo) is a list of byte chunks or an
endless source of them, with what the answer says about it:

    m = MoonrakerHostil().iniciar()
    m.cuerpo = anidada(100_000)          # 100,000 nested arrays for a file name
    m.cuerpo = enorme(100)               # 100 MiB, Content-Length announced
    m.cuerpo = sin_fin()                 # chunked, never ends
    m.cuerpo = cortada()                 # half of the normal answer, then closed
    m.cuerpo = con_valor(b'"pieza_\\xf1.gcode"')  # a Latin-1 byte in the file name
    m.cuerpo = html()                    # a login page instead of JSON
    m.cuerpo = None                      # back to normal

The builders only write bytes as a printer (or something pretending to be
one) could send them; nothing here knows how the connector reads them.
"""

from __future__ import annotations

import itertools
from dataclasses import dataclass
from typing import Callable, Iterable, Optional

from aiohttp import web

from fakes.moonraker_falso import MoonrakerFalso

MIB = 1024 * 1024


@dataclass
class Cuerpo:
    # A fresh iterator of chunks for each answer; None: the normal answer.
    trozos: Optional[Callable[[], Iterable[bytes]]]
    largo: Optional[int] = None            # Content-Length; None: chunked
    tipo: str = "application/json"
    cortar_en: Optional[int] = None        # close the connection after this many bytes
    nombre: str = ""


def fijo(datos: bytes, tipo: str = "application/json", nombre: str = "") -> Cuerpo:
    return Cuerpo(lambda: [datos], len(datos), tipo, nombre=nombre)


def con_valor(valor: bytes, nombre: str = "", estado: str = "printing") -> Cuerpo:
    """A normal-looking answer of a printer in `estado` whose print_stats
    "filename" (where a text is expected) holds `valor`, raw bytes."""
    return fijo(b'{"result":{"eventtime":1.0,"status":{"print_stats":{"state":"' + estado.encode() +
                b'","print_duration":60,"filename":' + valor +
                b'},"display_status":{"progress":0.5},"extruder":{"temperature":214.7},'
                b'"heater_bed":{"temperature":60.2}}}}', nombre=nombre or "valor")


def anidada(niveles: int, nombre: str = "") -> Cuerpo:
    """`niveles` nested arrays as the file name."""
    return con_valor(b"[" * niveles + b"]" * niveles, nombre or f"anidada {niveles}")


def enorme(mib: int, nombre: str = "") -> Cuerpo:
    """An answer of `mib` MiB with its length announced: a normal start, then
    a text field that runs on to the end."""
    cabeza = b'{"result":{"status":{"print_stats":{"state":"printing","message":"'
    cola = b'"}}}}'
    relleno = mib * MIB - len(cabeza) - len(cola)
    bloque = b"A" * MIB

    def trozos():
        yield cabeza
        quedan = relleno
        while quedan > 0:
            n = min(quedan, len(bloque))
            yield bloque[:n]
            quedan -= n
        yield cola
    return Cuerpo(trozos, mib * MIB, nombre=nombre or f"{mib} MiB")


def sin_fin(nombre: str = "sin fin") -> Cuerpo:
    """A chunked answer that never ends: a normal start, then a text field
    that goes on for ever."""
    bloque = b"A" * (256 * 1024)

    def trozos():
        yield b'{"result":{"status":{"print_stats":{"state":"printing","message":"'
        yield from itertools.repeat(bloque)
    return Cuerpo(trozos, None, nombre=nombre)


def cortada(nombre: str = "cortada") -> Cuerpo:
    """The normal answer announced whole and cut in the middle: half of its
    body is sent, then the connection is closed."""
    return Cuerpo(None, nombre=nombre)


def html(nombre: str = "html") -> Cuerpo:
    pagina = (b"<!DOCTYPE html>\n<html><head><title>Iniciar sesi\xc3\xb3n</title></head>"
              b"<body><form method=post><input name=usuario><input type=password name=clave>"
              b"</form></body></html>\n")
    return fijo(pagina, "text/html", nombre)


class MoonrakerHostil(MoonrakerFalso):
    nombre = "Moonraker hostil"

    def __init__(self):
        super().__init__()
        self.cuerpo: Optional[Cuerpo] = None
        self.servidas = 0  # hostile answers begun

    async def _consulta(self, peticion: web.Request) -> web.StreamResponse:
        cuerpo = self.cuerpo
        if cuerpo is None:
            return await super()._consulta(peticion)
        self.servidas += 1
        if cuerpo.trozos is None:
            normal = (await super()._consulta(peticion)).body
            cuerpo = Cuerpo(lambda: [normal], len(normal), cortar_en=len(normal) // 2)
        else:
            self.peticiones.append({"query": peticion.query_string, "headers": dict(peticion.headers)})
        r = web.StreamResponse(status=200, headers={"Content-Type": cuerpo.tipo})
        if cuerpo.largo is not None:
            r.content_length = cuerpo.largo
        else:
            r.enable_chunked_encoding()
        try:
            await r.prepare(peticion)
            enviados = 0
            for trozo in cuerpo.trozos():
                if cuerpo.cortar_en is not None and enviados + len(trozo) >= cuerpo.cortar_en:
                    await r.write(trozo[:cuerpo.cortar_en - enviados])
                    peticion.transport.close()
                    return r
                await r.write(trozo)
                enviados += len(trozo)
            await r.write_eof()
        except (ConnectionError, RuntimeError, OSError):
            pass  # the client stopped reading: that is its right
        return r
