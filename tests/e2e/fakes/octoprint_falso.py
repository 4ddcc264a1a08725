"""A fake OctoPrint, written from OctoPrint's REST API.

GET /api/job answers {"job": {"file": {"name": ...}}, "progress": {...},
"state": ...} from `estado`, `completado`, `quedan` and `archivo`; GET
/api/printer answers the "temperature" object from `boquilla` and `cama`
(the query, such as exclude=sd,state, is recorded, not obeyed). Every
request must carry "X-Api-Key" equal to `api_key`; otherwise 403, as
OctoPrint answers an unknown key. Each request is recorded with its path and
query and its key.
"""

from __future__ import annotations

from aiohttp import web

from fakes.hilo_aiohttp import ServidorEnHilo


class OctoPrintFalso(ServidorEnHilo):
    nombre = "OctoPrint falso"

    def __init__(self):
        super().__init__()
        self.api_key = "clave"
        self.estado = "Operational"
        self.completado: float | None = None
        self.quedan: int | None = None
        self.archivo: str | None = None
        self.boquilla = 0.0
        self.cama = 0.0
        self.peticiones: list[dict] = []

    def rutas(self, app: web.Application) -> None:
        app.router.add_get("/api/job", self._job)
        app.router.add_get("/api/printer", self._printer)

    def _admitida(self, peticion: web.Request) -> bool:
        clave = peticion.headers.get("X-Api-Key", "")
        self.peticiones.append({"ruta": peticion.path_qs, "api_key": clave})
        return clave == self.api_key

    async def _job(self, peticion: web.Request) -> web.Response:
        if not self._admitida(peticion):
            return web.json_response({"error": "Forbidden"}, status=403)
        return web.json_response({
            "job": {"file": {"name": self.archivo, "origin": "local", "path": self.archivo},
                    "estimatedPrintTime": 5000},
            "progress": {"completion": self.completado, "filepos": 1000,
                         "printTime": 600, "printTimeLeft": self.quedan},
            "state": self.estado,
        })

    async def _printer(self, peticion: web.Request) -> web.Response:
        if not self._admitida(peticion):
            return web.json_response({"error": "Forbidden"}, status=403)
        return web.json_response({"temperature": {
            "tool0": {"actual": self.boquilla, "target": 210.0, "offset": 0},
            "bed": {"actual": self.cama, "target": 60.0, "offset": 0},
        }})
