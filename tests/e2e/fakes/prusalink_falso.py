"""A fake PrusaLink, written from PrusaLink's API and from RFC 7616 (HTTP
Digest access authentication), not from the connector's code.

GET /api/v1/status answers {"printer": {...}, "job": {...}} built from
`estado`, `progreso`, `quedan`, `boquilla` and `cama`; GET /api/v1/job answers
{"file": {"display_name": ..., "name": ...}} from `archivo`, or 204 when
`archivo` is None.

Authentication: with `api_key` set, a request carrying that "X-Api-Key" is
let in; every other request must carry a Digest Authorization for `usuario`
and `clave` (MD5, qop "auth", realm "Printer API", with an opaque value),
which is checked in full: user, realm, a nonce this server issued, opaque,
the uri equal to the request target, a nonce count above the last one seen
for that nonce, and the response hash. Anything else gets a 401 with a fresh
challenge. Each request is recorded with its path, its nonce count ("" when
it came without Digest), its client nonce and the answer's status.
"""

from __future__ import annotations

import hashlib
import re
import secrets

from aiohttp import web

from fakes.hilo_aiohttp import ServidorEnHilo

REALM = "Printer API"
_PARAM = re.compile(r'([A-Za-z-]+)=(?:"([^"]*)"|([^,\s]*))')


def md5(texto: str) -> str:
    return hashlib.md5(texto.encode()).hexdigest()


class PrusaLinkFalso(ServidorEnHilo):
    nombre = "PrusaLink falso"

    def __init__(self):
        super().__init__()
        self.usuario = "maker"
        self.clave = ""
        self.api_key = ""
        self.estado = "IDLE"
        self.progreso = 0.0
        self.quedan = 0
        self.boquilla = 0.0
        self.cama = 0.0
        self.archivo: str | None = None
        self.opaque = secrets.token_hex(8)
        self.nonces: dict[str, int] = {}   # issued nonce -> last nonce count seen
        self.peticiones: list[dict] = []

    def rutas(self, app: web.Application) -> None:
        app.router.add_get("/api/v1/status", self._status)
        app.router.add_get("/api/v1/job", self._job)

    # --- authentication ------------------------------------------------------

    def _reto(self) -> web.Response:
        nonce = secrets.token_hex(12)
        self.nonces[nonce] = 0
        cab = (f'Digest realm="{REALM}", qop="auth", algorithm=MD5, '
               f'nonce="{nonce}", opaque="{self.opaque}"')
        return web.json_response({"error": "unauthorized"}, status=401,
                                 headers={"WWW-Authenticate": cab})

    def _admitida(self, peticion: web.Request, registro: dict) -> bool:
        if self.api_key and peticion.headers.get("X-Api-Key") == self.api_key:
            return True
        cab = peticion.headers.get("Authorization", "")
        if not cab.startswith("Digest "):
            return False
        p = {k.lower(): a if a else b for k, a, b in _PARAM.findall(cab[7:])}
        registro["nc"], registro["cnonce"] = p.get("nc", ""), p.get("cnonce", "")
        nonce = p.get("nonce", "")
        if (p.get("username") != self.usuario or p.get("realm") != REALM
                or nonce not in self.nonces or p.get("opaque") != self.opaque
                or p.get("uri") != peticion.path_qs or p.get("qop") != "auth"):
            return False
        try:
            nc = int(p.get("nc", ""), 16)
        except ValueError:
            return False
        if nc <= self.nonces[nonce]:
            return False
        ha1 = md5(f"{self.usuario}:{REALM}:{self.clave}")
        ha2 = md5(f"{peticion.method}:{p['uri']}")
        esperada = md5(f"{ha1}:{nonce}:{p['nc']}:{p.get('cnonce', '')}:auth:{ha2}")
        if p.get("response") != esperada:
            return False
        self.nonces[nonce] = nc
        return True

    async def _atender(self, peticion: web.Request, respuesta) -> web.Response:
        registro = {"ruta": peticion.path_qs, "nc": "", "cnonce": "",
                    "api_key": peticion.headers.get("X-Api-Key", "")}
        self.peticiones.append(registro)
        r = respuesta() if self._admitida(peticion, registro) else self._reto()
        registro["estado"] = r.status
        return r

    # --- the API ---------------------------------------------------------------

    async def _status(self, peticion: web.Request) -> web.Response:
        return await self._atender(peticion, lambda: web.json_response({
            "printer": {"state": self.estado, "temp_nozzle": self.boquilla,
                        "target_nozzle": 215.0, "temp_bed": self.cama, "target_bed": 60.0,
                        "axis_z": 1.2, "flow": 100, "speed": 100, "fan_hotend": 0, "fan_print": 0},
            "job": {"id": 11, "progress": self.progreso, "time_remaining": self.quedan,
                    "time_printing": 1200},
        }))

    async def _job(self, peticion: web.Request) -> web.Response:
        def trabajo():
            if self.archivo is None:
                return web.Response(status=204)
            return web.json_response({"id": 11, "state": self.estado, "progress": self.progreso,
                                      "file": {"name": "CAJA~1.BGC", "display_name": self.archivo,
                                               "path": "/usb", "size": 123456}})
        return await self._atender(peticion, trabajo)
