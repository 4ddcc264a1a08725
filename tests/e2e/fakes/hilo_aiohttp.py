"""An aiohttp application served on 127.0.0.1 from a thread of its own.

The printer fakes subclass ServidorEnHilo and add their routes in `rutas`;
iniciar() returns once the port is known, parar() ends the loop.
"""

from __future__ import annotations

import asyncio
import threading

from aiohttp import web


class ServidorEnHilo:
    nombre = "servidor falso"

    def __init__(self):
        self.puerto = 0
        self._loop = asyncio.new_event_loop()
        self._listo = threading.Event()
        self._hilo = threading.Thread(target=self._correr, daemon=True)

    def rutas(self, app: web.Application) -> None:
        raise NotImplementedError

    def iniciar(self):
        self._hilo.start()
        if not self._listo.wait(10):
            raise RuntimeError(f"el {self.nombre} no arrancó")
        return self

    def parar(self) -> None:
        if self._loop.is_running():
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._hilo.join(5)

    def _correr(self) -> None:
        asyncio.set_event_loop(self._loop)
        app = web.Application()
        self.rutas(app)
        runner = web.AppRunner(app)
        self._loop.run_until_complete(runner.setup())
        sitio = web.TCPSite(runner, "127.0.0.1", 0)
        self._loop.run_until_complete(sitio.start())
        self.puerto = sitio._server.sockets[0].getsockname()[1]
        self._listo.set()
        self._loop.run_forever()
