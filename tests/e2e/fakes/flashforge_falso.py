"""A fake Flashforge printer in LAN mode, written from the printer's HTTP
API on port 8898.

POST /detail takes {"serialNumber": ..., "checkCode": ...}. When both match
`serie` and `codigo` it answers {"code": 0, "message": "Success", "detail":
{...}} built from `estado`, `progreso`, `quedan`, `archivo`, `capa`, `capas`,
`boquilla` and `cama`; otherwise {"code": 1, "message": "check code error"}
(HTTP 200, as the printer does). Each request is recorded with its
Content-Type and its raw body.
"""

from __future__ import annotations

import json

from aiohttp import web

from fakes.hilo_aiohttp import ServidorEnHilo


class FlashforgeFalso(ServidorEnHilo):
    nombre = "Flashforge falso"

    def __init__(self):
        super().__init__()
        self.serie = "SNMOMC9900001"
        self.codigo = "1a2b3c4d"
        self.estado = "ready"
        self.progreso = 0.0
        self.quedan = 0
        self.archivo = ""
        self.capa = 0
        self.capas = 0
        self.boquilla = 0.0
        self.cama = 0.0
        self.peticiones: list[dict] = []

    def rutas(self, app: web.Application) -> None:
        app.router.add_post("/detail", self._detail)

    async def _detail(self, peticion: web.Request) -> web.Response:
        cuerpo = await peticion.read()
        self.peticiones.append({"tipo": peticion.headers.get("Content-Type", ""),
                                "cuerpo": cuerpo})
        try:
            datos = json.loads(cuerpo)
        except ValueError:
            return web.json_response({"code": 2, "message": "bad request"})
        if datos.get("serialNumber") != self.serie or datos.get("checkCode") != self.codigo:
            return web.json_response({"code": 1, "message": "check code error"})
        return web.json_response({"code": 0, "message": "Success", "detail": {
            "status": self.estado, "printProgress": self.progreso, "estimatedTime": self.quedan,
            "printFileName": self.archivo, "printLayer": self.capa,
            "targetPrintLayer": self.capas, "rightTemp": self.boquilla, "platTemp": self.cama,
            "leftTemp": 0, "chamberTemp": 25, "errorCode": "", "name": "Adventurer 5M Pro",
            "ipAddr": "127.0.0.1", "firmwareVersion": "2.7.5",
        }})
