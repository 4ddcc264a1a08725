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


class BucleEnHilo:
    """Runs a peer's own asyncio loop on a thread of its own, for a peer that
    has the coroutines `arrancar()` (bind and serve) and `detener()` (close
    everything). iniciar() returns once `arrancar()` has finished, raising
    what it raised; parar() stops the loop after `detener()`. Usable as a
    context manager."""

    nombre_hilo = "peer-falso"
    _loop = None
    _hilo = None

    def iniciar(self):
        listo = threading.Event()
        errores: list[BaseException] = []

        def correr():
            loop = asyncio.new_event_loop()
            asyncio.set_event_loop(loop)
            self._loop = loop
            try:
                loop.run_until_complete(self.arrancar())
            except BaseException as e:  # handed to the caller below
                errores.append(e)
                listo.set()
                return
            listo.set()
            loop.run_forever()
            loop.run_until_complete(self.detener())
            loop.close()

        self._hilo = threading.Thread(target=correr, name=self.nombre_hilo, daemon=True)
        self._hilo.start()
        if not listo.wait(10):
            raise RuntimeError(f"{self.nombre_hilo} no arrancó")
        if errores:
            raise errores[0]
        return self

    def parar(self) -> None:
        if self._loop and self._hilo:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._hilo.join(10)
            self._hilo = None

    def __enter__(self):
        return self.iniciar()

    def __exit__(self, *exc) -> None:
        self.parar()
