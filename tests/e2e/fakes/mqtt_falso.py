"""A byte-exact fake MQTT broker for the end-to-end tests, written from the
MQTT 3.1.1 standard (OASIS), not from the connector's code.

It listens with TLS (a self-signed throw-away certificate) on a free port of
127.0.0.1 and records every packet a client sends, whole and undecoded
(`crudo`) next to its header byte, type and body, with the connection's
number and a monotonic time stamp. What it answers is set by the test:

  connack          what the first packet of a connection gets:
                   an int: a CONNACK with that return code (0 accepts);
                   BASURA: bytes that frame as a packet of a reserved type;
                   PINGRESP_PRIMERO: a PINGRESP instead of the CONNACK;
                   SILENCIO: nothing at all;
                   bytes: those bytes as they are.
  responder_ping   PINGREQ gets a PINGRESP (True) or nothing (False).
  tras_conectar    actions done right after an accepted CONNACK,
  tras_suscribir   after each SUBSCRIBE (which first gets its SUBACK),
  tras_publicar    after each PUBLISH from the client.
An action is bytes (written as they are) or CERRAR (the connection is
closed). The builders below make the usual ones: publish() at QoS 0 or 1,
grande() (a header announcing 9 MiB that never comes), cortado() (half a
PUBLISH and then the close). enviar(...) does actions now on the latest
accepted connection.

Use it from a synchronous test (its loop runs on a thread of its own):

    with BrokerFalso(connack=0) as b:
        b.tras_publicar = [publish("device/X/report", b'{"print":{}}')]
        ... connect the program to 127.0.0.1:b.puerto ...
        b.esperar(lambda b: b.paquetes(tipo=PUBACK))

or from a coroutine on a running loop: `await b.arrancar()` / `await
b.detener()`. Everything the test calls is safe from any thread.
"""

from __future__ import annotations

import asyncio
import ssl
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional, Union

from fakes.certificados import certificado_propio
from fakes.hilo_aiohttp import BucleEnHilo

# Packet types (upper four bits of the header byte).
CONNECT, CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP = 1, 2, 3, 4, 5, 6, 7
SUBSCRIBE, SUBACK, UNSUBSCRIBE, UNSUBACK, PINGREQ, PINGRESP, DISCONNECT = 8, 9, 10, 11, 12, 13, 14
NOMBRES = {1: "CONNECT", 2: "CONNACK", 3: "PUBLISH", 4: "PUBACK", 5: "PUBREC", 6: "PUBREL",
           7: "PUBCOMP", 8: "SUBSCRIBE", 9: "SUBACK", 10: "UNSUBSCRIBE", 11: "UNSUBACK",
           12: "PINGREQ", 13: "PINGRESP", 14: "DISCONNECT", 0: "RESERVADO", 15: "RESERVADO"}

BASURA = "basura"
SILENCIO = "silencio"
PINGRESP_PRIMERO = "pingresp"  # value of `connack`: a PINGRESP instead of the CONNACK
CERRAR = "cerrar"
# A packet of the reserved type 15 with a complete five-byte body: a client
# reads it whole and must not take it for a CONNACK.
BYTES_BASURA = b"\xf3\x05hola!"
PINGRESP_BYTES = b"\xd0\x00"

Accion = Union[bytes, str]


# ----------------------------------------------------------- packet building

def longitud(n: int) -> bytes:
    """The remaining length in the variable-length encoding of MQTT 3.1.1
    (section 2.2.3): seven bits a byte, least significant group first."""
    if not 0 <= n <= 268_435_455:
        raise ValueError(n)
    salida = bytearray()
    while True:
        b, n = n % 128, n // 128
        salida.append(b | 0x80 if n else b)
        if not n:
            return bytes(salida)


def texto(s: Union[str, bytes]) -> bytes:
    """A UTF-8 string field: two-byte big-endian length, then the bytes."""
    b = s.encode() if isinstance(s, str) else s
    return len(b).to_bytes(2, "big") + b


def paquete(cabecera: int, cuerpo: bytes = b"") -> bytes:
    return bytes([cabecera]) + longitud(len(cuerpo)) + cuerpo


def connack(codigo: int, sesion_presente: bool = False) -> bytes:
    return paquete(0x20, bytes([1 if sesion_presente else 0, codigo]))


def publish(topic: str, payload: Union[bytes, str], qos: int = 0, id: Optional[int] = None,
            retain: bool = False) -> bytes:
    """A PUBLISH from the broker; QoS 1 and 2 carry the packet id."""
    if isinstance(payload, str):
        payload = payload.encode()
    cuerpo = texto(topic)
    if qos:
        cuerpo += (id if id is not None else 1).to_bytes(2, "big")
    return paquete(0x30 | (qos << 1) | (1 if retain else 0), cuerpo + payload)


def grande(tamano: int = 9 * 1024 * 1024) -> bytes:
    """A PUBLISH header announcing `tamano` bytes of body, and 16 of them."""
    return bytes([0x30]) + longitud(tamano) + b"\x00\x0ddevice/X/repo"[:16]


def cortado(topic: str = "device/X/report", payload: bytes = b'{"print":{"mc_percent":1}}') -> list:
    """The first half of a PUBLISH, then the close."""
    entero = publish(topic, payload)
    return [entero[: len(entero) // 2], CERRAR]


# ------------------------------------------------------------------ records

@dataclass
class Paquete:
    """One packet a client sent."""

    conexion: int      # 1 for the first connection of this broker, 2 for the next...
    hora: float        # time.monotonic() when its last byte arrived
    cabecera: int      # the first byte
    cuerpo: bytes
    crudo: bytes       # header byte, remaining length and body, as received

    @property
    def tipo(self) -> int:
        return self.cabecera >> 4

    @property
    def nombre(self) -> str:
        return NOMBRES[self.tipo]

    def __repr__(self) -> str:
        return f"<{self.nombre} #{self.conexion} {self.crudo[:64].hex(' ')}>"


@dataclass
class Conexion:
    numero: int
    abierta: float
    escritor: Any
    aceptada: bool = False
    cerrada: Optional[float] = None


_contexto_tls: Optional[ssl.SSLContext] = None


def contexto_servidor() -> ssl.SSLContext:
    """One TLS server context per process, with a throw-away certificate."""
    global _contexto_tls
    if _contexto_tls is None:
        with tempfile.TemporaryDirectory() as d:
            cert, clave = certificado_propio(d)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, clave)
        _contexto_tls = ctx
    return _contexto_tls


# ------------------------------------------------------------------- broker

class BrokerFalso(BucleEnHilo):
    nombre_hilo = "broker-falso"
    def __init__(self, connack: Union[int, str, bytes] = 0, *, responder_ping: bool = True,
                 tls: bool = True, puerto: int = 0):
        self.connack = connack
        self.responder_ping = responder_ping
        self.responder_suscripcion = True
        self.tras_conectar: list[Accion] = []
        self.tras_suscribir: list[Accion] = []
        self.tras_publicar: list[Accion] = []
        self.tls = tls
        self.puerto = puerto
        self._mu = threading.Lock()
        self._paquetes: list[Paquete] = []
        self._conexiones: list[Conexion] = []
        self._tareas: set = set()
        self._servidor: Optional[asyncio.base_events.Server] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._hilo: Optional[threading.Thread] = None

    # ------------------------------------------------------------ life

    async def arrancar(self) -> "BrokerFalso":
        """Starts listening on the running loop."""
        self._loop = asyncio.get_running_loop()
        self._servidor = await asyncio.start_server(
            self._atender, "127.0.0.1", self.puerto,
            ssl=contexto_servidor() if self.tls else None)
        self.puerto = self._servidor.sockets[0].getsockname()[1]
        return self

    async def detener(self) -> None:
        if self._servidor:
            self._servidor.close()
            for c in self._conexiones:
                if c.cerrada is None:
                    c.escritor.close()
            for t in list(self._tareas):
                t.cancel()
            await asyncio.gather(*self._tareas, return_exceptions=True)
            self._servidor = None


    # ---------------------------------------------------- the test's side

    def paquetes(self, tipo: Optional[int] = None, conexion: Optional[int] = None) -> list[Paquete]:
        with self._mu:
            return [p for p in self._paquetes
                    if (tipo is None or p.tipo == tipo) and (conexion is None or p.conexion == conexion)]

    def conexiones(self) -> list[Conexion]:
        with self._mu:
            return list(self._conexiones)

    def enviar(self, *acciones: Accion) -> None:
        """Does the actions on the latest accepted connection that is still
        open (bytes are written, CERRAR closes). From any thread."""
        def hacer():
            vivas = [c for c in self._conexiones if c.aceptada and c.cerrada is None]
            if not vivas:
                raise RuntimeError("no hay ninguna conexión aceptada abierta")
            self._hacer(vivas[-1], acciones)

        if self._loop is None:
            raise RuntimeError("el broker no está en marcha")
        if self._en_el_bucle():
            hacer()
        else:
            fut: "asyncio.Future" = asyncio.run_coroutine_threadsafe(self._async(hacer), self._loop)
            fut.result(5)

    def esperar(self, condicion: Callable[["BrokerFalso"], Any], limite: float = 10.0,
                paso: float = 0.02, que: str = "lo esperado") -> Any:
        """Polls `condicion(self)` until it gives a true value (returned)."""
        fin = time.monotonic() + limite
        while True:
            r = condicion(self)
            if r:
                return r
            if time.monotonic() > fin:
                raise AssertionError(f"el broker falso no vio {que} en {limite} s; "
                                     f"paquetes: {self.paquetes()}")
            time.sleep(paso)

    # ---------------------------------------------------------- the server

    def _en_el_bucle(self) -> bool:
        try:
            return asyncio.get_running_loop() is self._loop
        except RuntimeError:
            return False

    @staticmethod
    async def _async(f):
        return f()

    def _hacer(self, c: Conexion, acciones) -> None:
        for a in acciones:
            if c.cerrada is not None:
                return
            if a == CERRAR:
                c.cerrada = time.monotonic()
                c.escritor.close()
            elif isinstance(a, (bytes, bytearray)):
                c.escritor.write(bytes(a))
            else:
                raise ValueError(f"acción desconocida: {a!r}")

    async def _leer_paquete(self, lector: asyncio.StreamReader) -> tuple[int, bytes, bytes]:
        cab = await lector.readexactly(1)
        crudo = bytearray(cab)
        n, mult = 0, 1
        for i in range(4):
            b = (await lector.readexactly(1))[0]
            crudo.append(b)
            n += (b & 0x7F) * mult
            mult *= 128
            if not b & 0x80:
                break
        else:
            raise ValueError("longitud restante de más de cuatro bytes")
        cuerpo = await lector.readexactly(n)
        return cab[0], cuerpo, bytes(crudo) + cuerpo

    async def _atender(self, lector: asyncio.StreamReader, escritor: asyncio.StreamWriter) -> None:
        with self._mu:
            c = Conexion(len(self._conexiones) + 1, time.monotonic(), escritor)
            self._conexiones.append(c)
        tarea = asyncio.current_task()
        self._tareas.add(tarea)
        primero = True
        try:
            while c.cerrada is None:
                try:
                    cab, cuerpo, crudo = await self._leer_paquete(lector)
                except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, ValueError, OSError):
                    break
                p = Paquete(c.numero, time.monotonic(), cab, cuerpo, crudo)
                with self._mu:
                    self._paquetes.append(p)
                if primero:
                    primero = False
                    self._contestar_connect(c)
                    continue
                if p.tipo == PINGREQ and self.responder_ping:
                    self._hacer(c, [PINGRESP_BYTES])
                elif p.tipo == SUBSCRIBE:
                    if self.responder_suscripcion and len(cuerpo) >= 2:
                        # One granted QoS 0 per topic filter (section 3.9.3).
                        filtros, i = 0, 2
                        while i + 2 <= len(cuerpo):
                            i += 2 + int.from_bytes(cuerpo[i:i + 2], "big") + 1
                            filtros += 1
                        self._hacer(c, [paquete(0x90, cuerpo[:2] + b"\x00" * filtros)])
                    self._hacer(c, self.tras_suscribir)
                elif p.tipo == PUBLISH:
                    self._hacer(c, self.tras_publicar)
                elif p.tipo == DISCONNECT:
                    break
                try:
                    await escritor.drain()
                except (ConnectionError, OSError):
                    break
        finally:
            self._tareas.discard(tarea)
            if c.cerrada is None:
                c.cerrada = time.monotonic()
            escritor.close()

    def _contestar_connect(self, c: Conexion) -> None:
        r = self.connack
        if r == SILENCIO:
            return
        if r == BASURA:
            self._hacer(c, [BYTES_BASURA])
        elif r == PINGRESP_PRIMERO:
            self._hacer(c, [PINGRESP_BYTES])
        elif isinstance(r, (bytes, bytearray)):
            self._hacer(c, [bytes(r)])
        else:
            self._hacer(c, [connack(int(r))])
            if int(r) == 0:
                c.aceptada = True
                self._hacer(c, self.tras_conectar)

