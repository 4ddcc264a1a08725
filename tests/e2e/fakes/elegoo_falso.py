"""A fake Elegoo printer speaking SDCP, written from the protocol: a
WebSocket at "/websocket" and the UDP identity probe on port 3000.

WebSocket: requests are JSON objects {"Id": ..., "Data": {"Cmd": ...,
"Data": {...}, "RequestID": ..., "MainboardID": ..., "TimeStamp": ...,
"From": ...}, "Topic": "sdcp/request/<MainboardID>"}; Cmd 0 asks for the
status, which the printer sends as {"Status": {...}, "MainboardID": ...,
"TimeStamp": ..., "Topic": "sdcp/status/<MainboardID>"}. The text "ping" is
a keep-alive. This fake records every text message it receives and answers
each Cmd 0 request with a status built from `status`.

UDP: a datagram "M99999" to port 3000 makes the printer answer with
{"Id": ..., "Data": {"Name", "MachineName", "BrandName", "MainboardIP",
"MainboardID", "ProtocolVersion", "FirmwareVersion"}}. The fake records the
datagrams it receives in `sondeos`.

Both listen on `host` (a 127.0.0.x address): the WebSocket on a free port,
the UDP responder on port 3000 when `con_udp` is set. Runs in a thread of its
own; iniciar() raises OSError when port 3000 cannot be taken.
"""

from __future__ import annotations

import asyncio
import json

from aiohttp import WSMsgType, web

from fakes.hilo_aiohttp import ServidorEnHilo

PUERTO_SONDEO = 3000


class _Sondeo(asyncio.DatagramProtocol):
    def __init__(self, impresora: "ElegooFalso"):
        self.impresora = impresora
        self.transporte = None

    def connection_made(self, transporte):
        self.transporte = transporte

    def datagram_received(self, datos: bytes, de):
        self.impresora.sondeos.append(datos)
        if datos == b"M99999":
            self.transporte.sendto(json.dumps(self.impresora.identidad()).encode(), de)


class ElegooFalso(ServidorEnHilo):
    nombre = "Elegoo falsa"

    def __init__(self, host: str = "127.0.0.1", con_udp: bool = True):
        super().__init__()
        self.host = host
        self.con_udp = con_udp
        self.mainboard = "f25273b12b094c5a8b9513a30ca60049"
        self.status: dict = {"CurrentStatus": [0]}
        self.recibidos: list[str] = []
        self._abiertos: set = set()
        self.sondeos: list[bytes] = []
        self._fallo: BaseException | None = None

    def identidad(self) -> dict:
        return {"Id": "979d4C788A4a78bC777A870F1A02867A",
                "Data": {"Name": "Centauri Carbon", "MachineName": "Centauri Carbon",
                         "BrandName": "ELEGOO", "MainboardIP": self.host,
                         "MainboardID": self.mainboard, "ProtocolVersion": "V3.0.0",
                         "FirmwareVersion": "V1.1.29"}}

    def rutas(self, app: web.Application) -> None:
        app.router.add_get("/websocket", self._ws)

    def iniciar(self):
        super().iniciar()
        if self._fallo is not None:
            raise self._fallo
        return self

    async def _ws(self, peticion: web.Request) -> web.WebSocketResponse:
        ws = web.WebSocketResponse()
        await ws.prepare(peticion)
        self._abiertos.add(ws)
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                continue
            self.recibidos.append(msg.data)
            try:
                datos = json.loads(msg.data)
            except ValueError:
                continue  # "ping"
            if isinstance(datos, dict) and datos.get("Data", {}).get("Cmd") == 0:
                await ws.send_str(json.dumps({
                    "Status": self.status, "MainboardID": self.mainboard, "TimeStamp": 1735732800,
                    "Topic": "sdcp/status/" + self.mainboard}))
        self._abiertos.discard(ws)
        return ws

    # The same as ServidorEnHilo's, on `host`, with the UDP responder beside it.
    def _correr(self) -> None:
        asyncio.set_event_loop(self._loop)
        try:
            app = web.Application()
            self.rutas(app)
            runner = web.AppRunner(app)
            self._loop.run_until_complete(runner.setup())
            sitio = web.TCPSite(runner, self.host, 0)
            self._loop.run_until_complete(sitio.start())
            self.puerto = sitio._server.sockets[0].getsockname()[1]
            if self.con_udp:
                self._loop.run_until_complete(self._loop.create_datagram_endpoint(
                    lambda: _Sondeo(self), local_addr=(self.host, PUERTO_SONDEO)))
        except OSError as e:
            self._fallo = e
            self._listo.set()
            return
        self._listo.set()
        self._loop.run_forever()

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
