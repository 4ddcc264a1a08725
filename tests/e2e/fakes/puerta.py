"""A TCP front door on 127.0.0.1 that can make any peer misbehave at the
connection level, whatever protocol runs over it (HTTP, HTTPS, WebSocket).

The program is pointed at the door's port; the door forwards each connection
to the peer behind it (`destino`, a port of 127.0.0.1) while its mode is
"abierta". The other modes are the ways a network path fails:

  rechaza  nothing listens on the port any more: a connection is refused
           (RST); open connections are cut at once.
  sorda    the port still listens but never accepts, and its queue is full,
           so the kernel drops every new SYN: a connection attempt hangs
           until the client gives up, as with a host that was switched off.
           Open connections go quiet (bytes are swallowed both ways).
  muda     connections are accepted and read, and nothing ever comes back;
           open connections go quiet as well (a half-open peer).
  goteo    forwarded, but the peer's answer reaches the client one byte at a
           time, `paso` seconds apart.

Back to "abierta", the door listens on the same port again and forwards new
connections; connections that went quiet stay quiet (the client must give
them up, as it would on a real network).

From a synchronous test (the door runs a loop on a thread of its own):

    with Puerta(sitio.puerto) as puerta:
        ... point the program at puerta.puerto ...
        puerta.poner("muda")

or on a running loop (many doors in one process): `await puerta.arrancar()`,
`await puerta.cambiar("rechaza")`, `await puerta.detener()`.
"""

from __future__ import annotations

import asyncio
import socket
from typing import Optional

from fakes.hilo_aiohttp import BucleEnHilo

MODOS = ("abierta", "rechaza", "sorda", "muda", "goteo")


class _Conexion:
    """One client connection and, while forwarded, its peer connection."""

    def __init__(self, lector, escritor):
        self.lector, self.escritor = lector, escritor
        self.callada = False  # went quiet: nothing is forwarded any more
        self.tareas: list[asyncio.Task] = []

    def cortar(self) -> None:
        """Cuts the client's connection with a reset."""
        t = self.escritor.transport
        s = t.get_extra_info("socket")
        if s is not None:
            try:  # linger 0: close() sends RST, as a port with nothing behind it
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            except OSError:
                pass
        t.abort()
        for tarea in self.tareas:
            tarea.cancel()


class Puerta(BucleEnHilo):
    nombre_hilo = "puerta"

    def __init__(self, destino: int, *, paso: float = 0.5, modo: str = "abierta"):
        if modo not in MODOS:
            raise ValueError(f"modo desconocido: {modo}")
        self.destino = destino
        self.paso = paso
        self.modo = modo
        self.puerto = 0
        self.aceptadas = 0  # connections accepted so far
        self._servidor: Optional[asyncio.base_events.Server] = None
        self._sorda: list[socket.socket] = []
        self._conexiones: set[_Conexion] = set()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.puerto}"

    # ------------------------------------------------------------ life

    async def arrancar(self) -> "Puerta":
        modo, self.modo = self.modo, "abierta"
        await self._escuchar()
        await self.cambiar(modo)
        return self

    async def detener(self) -> None:
        await self._dejar_de_escuchar()
        for c in list(self._conexiones):
            c.cortar()
        self._conexiones.clear()

    def poner(self, modo: str) -> None:
        """Changes the mode from another thread; returns once it holds."""
        asyncio.run_coroutine_threadsafe(self.cambiar(modo), self._loop).result(10)

    async def cambiar(self, modo: str) -> None:
        if modo not in MODOS:
            raise ValueError(f"modo desconocido: {modo}")
        if modo == self.modo:
            return
        self.modo = modo
        await self._dejar_de_escuchar()
        if modo in ("rechaza", "sorda", "muda"):
            for c in list(self._conexiones):
                if modo == "rechaza":
                    c.cortar()
                    self._conexiones.discard(c)
                else:
                    c.callada = True
        if modo == "sorda":
            self._ensordecer()
        elif modo != "rechaza":
            await self._escuchar()

    # --------------------------------------------------------- listening

    async def _escuchar(self) -> None:
        self._servidor = await asyncio.start_server(self._atender, "127.0.0.1", self.puerto,
                                                    reuse_address=True, backlog=256)
        self.puerto = self._servidor.sockets[0].getsockname()[1]

    async def _dejar_de_escuchar(self) -> None:
        if self._servidor is not None:
            self._servidor.close()
            await self._servidor.wait_closed()
            self._servidor = None
        for s in self._sorda:
            s.close()
        self._sorda.clear()

    def _ensordecer(self) -> None:
        # A listener with a queue of one that nobody accepts from, filled by
        # a connection of our own: Linux then drops further SYNs.
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.puerto))
        s.listen(0)
        relleno = socket.create_connection(("127.0.0.1", self.puerto), timeout=2)
        self._sorda += [s, relleno]

    # -------------------------------------------------------- forwarding

    async def _atender(self, lector, escritor) -> None:
        self.aceptadas += 1
        c = _Conexion(lector, escritor)
        self._conexiones.add(c)
        try:
            if self.modo == "muda":
                c.callada = True
                while await lector.read(65536):
                    pass
                return
            try:
                arriba_l, arriba_e = await asyncio.open_connection("127.0.0.1", self.destino)
            except OSError:
                c.cortar()
                return
            subir = asyncio.ensure_future(self._bombear(c, lector, arriba_e, bajando=False))
            bajar = asyncio.ensure_future(self._bombear(c, arriba_l, escritor, bajando=True))
            c.tareas = [subir, bajar]
            await asyncio.wait(c.tareas, return_when=asyncio.FIRST_COMPLETED)
            for t in c.tareas:
                t.cancel()
            arriba_e.close()
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            self._conexiones.discard(c)
            escritor.close()

    async def _bombear(self, c: _Conexion, de, a, bajando: bool) -> None:
        """Copies one direction. The client's end ends the connection; the
        peer's end is passed on, unless the connection went quiet: then the
        client is told nothing and the door waits for it to give up."""
        try:
            while True:
                datos = await de.read(65536)
                if not datos:
                    while bajando and c.callada:
                        await asyncio.sleep(3600)
                    return
                if c.callada:
                    continue
                if bajando and self.modo == "goteo":
                    for i in range(len(datos)):
                        if c.callada:
                            break
                        a.write(datos[i:i + 1])
                        await a.drain()
                        await asyncio.sleep(self.paso)
                    continue
                a.write(datos)
                await a.drain()
        except (OSError, asyncio.CancelledError):
            return
