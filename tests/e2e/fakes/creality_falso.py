"""A fake Creality printer on its stock firmware, written from the printer's
WebSocket protocol on port 9999.

The printer serves a WebSocket at "/" and pushes JSON objects, each with any
subset of its values ("state", "printProgress", "printLeftTime",
"printFileName", "nozzleTemp", "bedTemp0", "layer", "TotalLayer",
"deviceState", "err" and many others). Clients ask for the whole set with
{"method":"get","params":{"ReqPrinterPara":1}} and keep the connection alive
with {"ModeCode":"heart_beat","msg":"<local time>"}.

This fake records every text message it receives (as received, line feed
included) and, when it receives the parameter request, pushes the objects of
`reportes` one after the other; empujar() sends any text message to every
open connection at once. Runs on 127.0.0.1 in a thread of its own.
"""

from __future__ import annotations

import asyncio
import json

from aiohttp import WSMsgType, web

from fakes.hilo_aiohttp import ServidorEnHilo

PETICION = '{"method":"get","params":{"ReqPrinterPara":1}}'


class CrealityFalso(ServidorEnHilo):
    nombre = "Creality falsa"

    def __init__(self):
        super().__init__()
        self.reportes: list[dict] = []
        self.recibidos: list[str] = []
        self._abiertos: set = set()
        self.conexiones = 0

    def rutas(self, app: web.Application) -> None:
        app.router.add_get("/", self._ws)

    async def _ws(self, peticion: web.Request) -> web.WebSocketResponse:
        ws = web.WebSocketResponse()
        await ws.prepare(peticion)
        self._abiertos.add(ws)
        self.conexiones += 1
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                continue
            self.recibidos.append(msg.data)
            try:
                datos = json.loads(msg.data)
            except ValueError:
                continue
            if datos == json.loads(PETICION):
                for r in self.reportes:
                    await ws.send_str(json.dumps(r))
        self._abiertos.discard(ws)
        return ws

    def empujar(self, texto: str) -> int:
        """Sends `texto` as one text message on every open connection;
        returns how many got it."""
        async def enviar():
            n = 0
            for ws in list(self._abiertos):
                try:
                    await ws.send_str(texto)
                    n += 1
                except (ConnectionError, RuntimeError):
                    pass
            return n
        return asyncio.run_coroutine_threadsafe(enviar(), self._loop).result(60)

    def parar(self) -> None:
        # Open connections are closed first, so that no handler is left
        # pending when the loop stops.
        if self._loop.is_running():
            async def cerrar():
                for ws in list(self._abiertos):
                    await ws.close()
            try:
                asyncio.run_coroutine_threadsafe(cerrar(), self._loop).result(5)
            except Exception:
                pass
        super().parar()
