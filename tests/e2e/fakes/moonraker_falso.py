"""A fake Moonraker (Klipper's HTTP API), written from Moonraker's protocol.

It answers GET /printer/objects/query with {"result": {"status": ...}} built
from `self.estado` (the print_stats state), `self.progreso` and the other
fields a test sets, and records each request's query string and headers.
`silencio = True` makes it accept requests and never answer; `api_key` makes
it require the X-Api-Key header (401 otherwise). Runs on 127.0.0.1 in a
thread of its own.
"""

from __future__ import annotations

import asyncio

from aiohttp import web

from fakes.hilo_aiohttp import ServidorEnHilo


class MoonrakerFalso(ServidorEnHilo):
    nombre = "Moonraker falso"

    def __init__(self):
        super().__init__()
        self.estado = "standby"
        self.progreso = 0.0
        self.duracion = 0.0
        self.archivo = ""
        self.mensaje = ""
        self.api_key = ""
        self.silencio = False
        self.peticiones: list[dict] = []

    def rutas(self, app: web.Application) -> None:
        app.router.add_get("/printer/objects/query", self._consulta)

    # --- the API ------------------------------------------------------------

    async def _consulta(self, peticion: web.Request) -> web.Response:
        self.peticiones.append({"query": peticion.query_string, "headers": dict(peticion.headers)})
        if self.silencio:
            await asyncio.sleep(3600)
        if self.api_key and peticion.headers.get("X-Api-Key") != self.api_key:
            return web.json_response({"error": {"code": 401, "message": "Unauthorized"}}, status=401)
        estado = {
            "print_stats": {"state": self.estado, "filename": self.archivo,
                            "print_duration": self.duracion, "message": self.mensaje,
                            "info": {"current_layer": 3, "total_layer": 120}},
            "display_status": {"progress": self.progreso, "message": None},
            "virtual_sdcard": {"progress": self.progreso, "is_active": self.estado == "printing"},
            "extruder": {"temperature": 214.7, "target": 215.0},
            "heater_bed": {"temperature": 60.2, "target": 60.0},
        }
        return web.json_response({"result": {"eventtime": 12345.6, "status": estado}})
