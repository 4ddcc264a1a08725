"""The discovery lab: two network namespaces joined by a veth pair.

Nothing in a lab reaches the machine's real network: the connector's
namespace has its loopback and one end of the pair, the printers' namespace
the other end, and neither has a route anywhere else. The connector gets
<red>.10/24 (a private /24 chosen at random in 10/8, so the search covers it
as a local network); the fake printers get <red>.20 and one address each.

The test process stays in the machine's own namespace and reaches the lab
only through bridges of this module: a TCP relay from a free port on its own
127.0.0.1 to the connector's control port (puente_entrada), and, for a fake
workshop site run by the test, one from 127.0.0.1:<port> inside the
connector's namespace to the same port outside (puente_salida). A relay
thread enters the lab's namespace with setns(2) before creating its socket;
a socket keeps the namespace it was made in.

Creating a lab needs root and `ip` (iproute2); motivo_sin_lab() says why a
lab cannot be made here, for the tests to skip with that reason.
"""

from __future__ import annotations

import ctypes
import json
import os
import pathlib
import random
import shutil
import socket
import subprocess
import sys
import threading
import time

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
DIR_E2E = pathlib.Path(__file__).resolve().parents[1]


def _ip(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20)


def _entrar(ns: str) -> None:
    """Moves the calling thread into the network namespace `ns`."""
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {ns}")
    finally:
        os.close(fd)


def motivo_sin_lab() -> str | None:
    """None when a lab can be made here, else the reason it cannot."""
    if os.geteuid() != 0:
        return "el laboratorio de búsqueda necesita root para crear espacios de red (ip netns)"
    if not shutil.which("ip"):
        return "falta la orden ip (iproute2) para el laboratorio de búsqueda"
    nombre = f"fjdx-prueba-{os.getpid()}"
    r = _ip("netns", "add", nombre)
    if r.returncode != 0:
        return f"no se pueden crear espacios de red aquí: {r.stderr.strip()}"
    _ip("netns", "del", nombre)
    return None


def _bombear(a: socket.socket, b: socket.socket) -> None:
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Lab:
    def __init__(self):
        sufijo = f"{os.getpid() % 10000}{random.randint(0, 999)}"
        self.ns_conector = f"fjdx-c{sufijo}"
        self.ns_impresoras = f"fjdx-i{sufijo}"
        self._veth_c = f"fjc{sufijo}"
        self._veth_i = f"fji{sufijo}"
        self.red = f"10.{random.randint(100, 250)}.{random.randint(1, 254)}"
        self.ip_conector = f"{self.red}.10"
        self._procesos: list[subprocess.Popen] = []
        self._escuchas: list[socket.socket] = []
        self._creado = False

    def ip(self, n: int) -> str:
        return f"{self.red}.{n}"

    # --- the namespaces -------------------------------------------------------

    def crear(self) -> "Lab":
        pasos = [
            ("netns", "add", self.ns_conector),
            ("netns", "add", self.ns_impresoras),
            ("link", "add", self._veth_c, "type", "veth", "peer", "name", self._veth_i),
            ("link", "set", self._veth_c, "netns", self.ns_conector),
            ("link", "set", self._veth_i, "netns", self.ns_impresoras),
            ("-n", self.ns_conector, "addr", "add", f"{self.ip_conector}/24", "dev", self._veth_c),
            ("-n", self.ns_impresoras, "addr", "add", f"{self.ip(20)}/24", "dev", self._veth_i),
            ("-n", self.ns_conector, "link", "set", "lo", "up"),
            ("-n", self.ns_impresoras, "link", "set", "lo", "up"),
            ("-n", self.ns_conector, "link", "set", self._veth_c, "up"),
            ("-n", self.ns_impresoras, "link", "set", self._veth_i, "up"),
        ]
        self._creado = True
        for p in pasos:
            r = _ip(*p)
            if r.returncode != 0:
                raise RuntimeError(f"ip {' '.join(p)}: {r.stderr.strip()}")
        return self

    def direcciones(self, numeros) -> None:
        """Gives the printers' end of the pair the addresses <red>.<n>."""
        for n in numeros:
            r = _ip("-n", self.ns_impresoras, "addr", "add", f"{self.ip(n)}/24", "dev", self._veth_i)
            if r.returncode != 0:
                raise RuntimeError(f"ip addr add {self.ip(n)}: {r.stderr.strip()}")

    def en_conector(self) -> list[str]:
        """The prefix that runs a command in the connector's namespace."""
        return ["ip", "netns", "exec", self.ns_conector]

    def en_impresoras(self) -> list[str]:
        return ["ip", "netns", "exec", self.ns_impresoras]

    def borrar(self) -> None:
        for s in self._escuchas:
            try:
                s.close()
            except OSError:
                pass
        for p in self._procesos:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(5)
        if self._creado:
            # Deleting a namespace takes its end of the pair, and the pair with it.
            _ip("netns", "del", self.ns_conector)
            _ip("netns", "del", self.ns_impresoras)

    # --- the printers -----------------------------------------------------------

    def impresoras(self, hosts: dict[str, int], registro: pathlib.Path) -> subprocess.Popen:
        """Starts fakes/impresoras_lab.py in the printers' namespace with these
        hosts (name -> host number) and waits until it listens. What it
        receives goes to `registro`."""
        self.direcciones(sorted(set(hosts.values())))
        config = json.dumps({"red": self.red, "hosts": hosts})
        err = open(registro, "wb")
        p = subprocess.Popen([*self.en_impresoras(), sys.executable, "-m", "fakes.impresoras_lab", config],
                             cwd=DIR_E2E, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
        err.close()
        self._procesos.append(p)
        linea = p.stdout.readline().decode().strip()
        if linea != "listo":
            raise RuntimeError(f"las impresoras del laboratorio no arrancaron:\n{registro.read_text()}")
        return p

    # --- bridges ----------------------------------------------------------------

    def _escuchar(self, ns: str | None, puerto: int) -> socket.socket:
        """A listening socket on 127.0.0.1:puerto, made inside `ns` (None:
        this process's own namespace), from a thread that then ends."""
        hecho: list = []

        def crear():
            try:
                if ns:
                    _entrar(ns)
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", puerto))
                s.listen(64)
                hecho.append(s)
            except OSError as e:
                hecho.append(e)
        t = threading.Thread(target=crear)
        t.start()
        t.join()
        if isinstance(hecho[0], OSError):
            raise hecho[0]
        self._escuchas.append(hecho[0])
        return hecho[0]

    def _reenviar(self, escucha: socket.socket, ns_destino: str | None, puerto: int) -> None:
        def conectar() -> socket.socket:
            hecho: list = []

            def crear():
                try:
                    if ns_destino:
                        _entrar(ns_destino)
                    hecho.append(socket.create_connection(("127.0.0.1", puerto), timeout=10))
                except OSError as e:
                    hecho.append(e)
            t = threading.Thread(target=crear)
            t.start()
            t.join()
            if isinstance(hecho[0], OSError):
                raise hecho[0]
            hecho[0].settimeout(None)
            return hecho[0]

        def aceptar():
            while True:
                try:
                    c, _ = escucha.accept()
                except OSError:
                    return
                try:
                    d = conectar()
                except OSError:
                    c.close()
                    continue
                threading.Thread(target=_bombear, args=(c, d), daemon=True).start()
                threading.Thread(target=_bombear, args=(d, c), daemon=True).start()
        threading.Thread(target=aceptar, daemon=True).start()

    def puente_entrada(self, puerto_conector: int) -> int:
        """A free port on this process's 127.0.0.1 that leads to
        127.0.0.1:puerto_conector in the connector's namespace."""
        e = self._escuchar(None, 0)
        self._reenviar(e, self.ns_conector, puerto_conector)
        return e.getsockname()[1]

    def puente_salida(self, puerto: int) -> None:
        """127.0.0.1:puerto in the connector's namespace leads to the same
        port on this process's 127.0.0.1 (a fake site the test runs)."""
        e = self._escuchar(self.ns_conector, puerto)
        self._reenviar(e, None, puerto)

    # --- the connector ----------------------------------------------------------

    def opciones_busqueda(self) -> dict:
        """FJDX_BUSQUEDA_PRUEBA for a connector in this lab: the Bambu Lab
        search and the Elegoo probe go to the lab's broadcast address instead
        of the all-ones one and the multicast group."""
        return {"ssdp": [f"{self.red}.255:1990", f"{self.red}.255:2021"], "elegoo": f"{self.red}.255:3000"}

