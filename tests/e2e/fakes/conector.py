"""Runs the program under test, the real binary, in a home of its own.

An Entorno is one temporary world for the program:
  - HOME and XDG_CONFIG_HOME point into a temporary folder, so the program's
    folder is <XDG_CONFIG_HOME>/Forjadex-Conector and the start-at-sign-in
    entry lands in <XDG_CONFIG_HOME>/autostart;
  - FJDX_SERVICIO is removed unless a test sets it;
  - a fake `xdg-open` comes first on PATH and records each call's arguments
    (one JSON list per line), so "opening the browser" can be checked and
    never reaches a real desktop.

iniciar() starts the always-on run (with --oculto unless asked otherwise,
and on a free port of its own) and waits until the control page answers;
ejecutar() runs a one-shot command line to its end. parar_todo() ends every
process the Entorno started; the `conector` fixture of conftest.py calls it
after each test, whatever happened.

Only loopback addresses are ever contacted.
"""

from __future__ import annotations

import contextlib
import http.client
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

RAIZ_REPO = pathlib.Path(__file__).resolve().parents[3]


def binario() -> str:
    """The program under test: $CONECTOR, else build/conector of this tree."""
    ruta = os.environ.get("CONECTOR") or str(RAIZ_REPO / "build" / "conector")
    if not os.access(ruta, os.X_OK):
        raise RuntimeError(f"no encuentro el programa a probar ({ruta}); define CONECTOR")
    return ruta


def puerto_libre() -> int:
    """A TCP port that nothing listens on right now (on 127.0.0.1)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def puerto_cerrado():
    """A TCP port on 127.0.0.1 that refuses every connection while the block
    lasts. A socket keeps it bound without listening, so no other process can
    start listening on it meanwhile, as it could on a port that was only
    found free and let go (puerto_libre)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


def esperar(condicion, limite: float = 10.0, paso: float = 0.05, que: str = "la condición"):
    """Polls `condicion` until it returns something true; that value is returned.
    Fails the test after `limite` seconds."""
    fin = time.monotonic() + limite
    while True:
        valor = condicion()
        if valor:
            return valor
        if time.monotonic() > fin:
            raise AssertionError(f"no se cumplió {que} en {limite} s")
        time.sleep(paso)


class Proceso:
    """One running instance of the program."""

    def __init__(self, popen: subprocess.Popen, puerto: int, salida: pathlib.Path,
                 errores: pathlib.Path):
        self.popen = popen
        self.puerto = puerto
        self._salida = salida
        self._errores = errores

    def vivo(self) -> bool:
        return self.popen.poll() is None

    def salida(self) -> str:
        """Everything written to standard output so far."""
        return self._salida.read_text(encoding="utf-8", errors="replace")

    def errores(self) -> str:
        return self._errores.read_text(encoding="utf-8", errors="replace")

    def esperar_fin(self, limite: float = 10.0) -> int:
        return self.popen.wait(timeout=limite)

    def parar(self) -> None:
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(timeout=5)

    # --- the control server -------------------------------------------------

    def pedir(self, metodo: str, ruta: str, cuerpo: bytes | str | None = None,
              cabeceras: dict | None = None, host: str | None = None,
              limite: float = 10.0) -> tuple[int, dict, bytes]:
        """One HTTP request to the control port on 127.0.0.1. Returns the
        status, the headers (names in lower case) and the body."""
        c = http.client.HTTPConnection("127.0.0.1", self.puerto, timeout=limite)
        try:
            cab = {"Host": host or f"localhost:{self.puerto}"}
            cab.update(cabeceras or {})
            if isinstance(cuerpo, str):
                cuerpo = cuerpo.encode()
            c.request(metodo, ruta, body=cuerpo, headers=cab)
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            c.close()

    def api(self, ruta: str, cuerpo=None, cabeceras: dict | None = None,
            limite: float = 10.0) -> tuple[int, object]:
        """A control API call as the page makes it: GET without a body, POST
        with a JSON body, and the header X-FJDX: 1. Returns the status and the
        decoded JSON answer."""
        cab = {"X-FJDX": "1"}
        cab.update(cabeceras or {})
        if cuerpo is None:
            estado, _, datos = self.pedir("GET", ruta, cabeceras=cab, limite=limite)
        else:
            cab["Content-Type"] = "application/json"
            estado, _, datos = self.pedir("POST", ruta, json.dumps(cuerpo), cab, limite=limite)
        return estado, json.loads(datos) if datos else None

    def responde(self) -> bool:
        """The control page answers at all (any HTTP status)."""
        try:
            self.pedir("GET", "/", limite=2)
            return True
        except (OSError, http.client.HTTPException):
            return False


class Entorno:
    """A temporary home for the program; see the module's description."""

    def __init__(self, raiz: pathlib.Path):
        self.raiz = pathlib.Path(raiz)
        self.home = self.raiz / "home"
        self.config = self.raiz / "config"           # XDG_CONFIG_HOME
        self.carpeta = self.config / "Forjadex-Conector"
        self.bin = self.raiz / "bin"
        self.abiertos = self.raiz / "xdg-open.jsonl"
        self.variables: dict[str, str] = {}           # extra environment for every run
        self.envoltorio: list[str] = []               # runs the program through this prefix
        self._procesos: list[Proceso] = []
        self._n = 0
        for d in (self.home, self.config, self.bin):
            d.mkdir(parents=True, exist_ok=True)
        xdg = self.bin / "xdg-open"
        xdg.write_text(
            f"#!{sys.executable}\n"
            "import json, sys\n"
            f"with open({str(self.abiertos)!r}, 'a') as f:\n"
            "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n")
        xdg.chmod(0o755)

    # --- files --------------------------------------------------------------

    @property
    def archivo_config(self) -> pathlib.Path:
        return self.carpeta / "conector.json"

    @property
    def archivo_log(self) -> pathlib.Path:
        return self.carpeta / "conector.log"

    @property
    def entrada_arranque(self) -> pathlib.Path:
        return self.config / "autostart" / "forjadex-conector.desktop"

    def escribir_config(self, contenido) -> None:
        """Writes conector.json before a start: a dict is written as JSON,
        a str or bytes as they are."""
        self.carpeta.mkdir(mode=0o700, parents=True, exist_ok=True)
        if isinstance(contenido, dict):
            contenido = json.dumps(contenido)
        if isinstance(contenido, str):
            contenido = contenido.encode()
        self.archivo_config.write_bytes(contenido)

    def leer_config(self) -> dict:
        """conector.json as a dict (keys in the file's order)."""
        return json.loads(self.archivo_config.read_text(encoding="utf-8"))

    def leer_log(self) -> str:
        if not self.archivo_log.exists():
            return ""
        return self.archivo_log.read_text(encoding="utf-8", errors="replace")

    def urls_abiertas(self) -> list[list[str]]:
        """The arguments of each call to xdg-open, in order."""
        if not self.abiertos.exists():
            return []
        return [json.loads(l) for l in self.abiertos.read_text().splitlines() if l]

    # --- processes ----------------------------------------------------------

    def entorno(self, extra: dict | None = None) -> dict:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("XDG_") and k != "FJDX_SERVICIO"}
        env["HOME"] = str(self.home)
        env["XDG_CONFIG_HOME"] = str(self.config)
        env["PATH"] = f"{self.bin}{os.pathsep}{os.environ.get('PATH', '/usr/bin:/bin')}"
        env.update(self.variables)
        for k, v in (extra or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def ejecutar(self, *args: str, env: dict | None = None, limite: float = 15.0,
                 **popen) -> subprocess.CompletedProcess:
        """Runs the program with these arguments to its end."""
        return subprocess.run([*self.envoltorio, binario(), *args], env=self.entorno(env), capture_output=True,
                              text=True, timeout=limite, stdin=subprocess.DEVNULL, **popen)

    def lanzar(self, *args: str, env: dict | None = None, puerto: int = 0) -> Proceso:
        """Starts the program with exactly these arguments, without waiting.
        `puerto` only tells the returned Proceso where to talk to it."""
        self._n += 1
        salida = self.raiz / f"salida-{self._n}.txt"
        errores = self.raiz / f"errores-{self._n}.txt"
        with open(salida, "wb") as so, open(errores, "wb") as se:
            popen = subprocess.Popen([*self.envoltorio, binario(), *args], env=self.entorno(env),
                                     stdin=subprocess.DEVNULL, stdout=so, stderr=se)
        p = Proceso(popen, puerto, salida, errores)
        self._procesos.append(p)
        return p

    def iniciar(self, *args: str, puerto: int | None = None, oculto: bool = True,
                env: dict | None = None, limite: float = 15.0) -> Proceso:
        """Starts the always-on run on a free port (or `puerto`) and waits
        until its control page answers."""
        # A free port may be taken by another test between the look-up and the
        # start; the program then leaves at once with status 0: try another.
        for _ in range(3):
            p = self._iniciar_en(puerto or puerto_libre(), oculto, args, env, limite)
            if p or puerto:
                break
        if not p:
            raise AssertionError("el programa terminó al arrancar (estado 0): "
                                 f"¿puerto ocupado?\n{self._procesos[-1].salida()}")
        return p

    def _iniciar_en(self, puerto, oculto, args, env, limite) -> Proceso | None:
        opciones = (["--oculto"] if oculto else []) + [f"--puerto={puerto}", *args]
        p = self.lanzar(*opciones, env=env, puerto=puerto)

        def listo():
            if not p.vivo():
                if p.popen.returncode == 0:
                    return "fuera"
                raise AssertionError(
                    f"el programa terminó al arrancar (estado {p.popen.returncode}):\n"
                    f"{p.salida()}\n{p.errores()}")
            return p.responde()

        if esperar(listo, limite, que="que la página de control conteste") == "fuera":
            return None
        return p

    def parar_todo(self) -> None:
        for p in self._procesos:
            p.parar()
