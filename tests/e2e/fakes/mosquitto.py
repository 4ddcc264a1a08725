"""Debian's mosquitto as a stand-in for a Bambu Lab printer's broker: a real,
independent MQTT implementation to check the connector against.

Mosquitto(carpeta, codigo) writes into `carpeta` a throw-away CA and a server
certificate for 127.0.0.1 signed by it, a password file with the single user
"bblp" and the password `codigo` (made by mosquitto_passwd), and a
configuration: one TLS listener on a free port of 127.0.0.1, no anonymous
clients, no persistence, log to a file. iniciar() starts /usr/sbin/mosquitto
and returns once a TLS handshake succeeds on the port; parar() ends it.
publicar() sends one message with mosquitto_pub (user "bblp", checking the
server against the test's CA).

    with Mosquitto(tmp_path, "12345678") as m:
        m.publicar("device/AB12CD34/report", '{"print": {...}}', retener=True)
        ... connect the program to 127.0.0.1:m.puerto ...

Only 127.0.0.1 is used.
"""

from __future__ import annotations

import os
import pathlib
import shutil
import socket
import ssl
import subprocess
import time

from fakes.conector import puerto_libre
from fakes.certificados import crear_certificados

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
MOSQUITTO_PUB = shutil.which("mosquitto_pub") or "/usr/bin/mosquitto_pub"
MOSQUITTO_PASSWD = shutil.which("mosquitto_passwd") or "/usr/bin/mosquitto_passwd"
USUARIO = "bblp"


class Mosquitto:
    def __init__(self, carpeta, codigo: str):
        self.carpeta = pathlib.Path(carpeta) / "mosquitto"
        self.carpeta.mkdir(parents=True, exist_ok=True)
        self.codigo = codigo
        self.puerto = 0
        self.ca, self.cert, self.key = crear_certificados(str(self.carpeta))
        self.claves = self.carpeta / "claves"
        subprocess.run([MOSQUITTO_PASSWD, "-c", "-b", str(self.claves), USUARIO, codigo],
                       check=True, capture_output=True, timeout=10)
        os.chmod(self.claves, 0o600)
        self.registro = self.carpeta / "mosquitto.log"
        self._proceso: subprocess.Popen | None = None

    def _configuracion(self) -> pathlib.Path:
        ruta = self.carpeta / "mosquitto.conf"
        lineas = [
            "per_listener_settings false",
            "persistence false",
            "allow_anonymous false",
            f"password_file {self.claves}",
            f"log_dest file {self.registro}",
            "log_type all",
            "connection_messages true",
            f"listener {self.puerto} 127.0.0.1",
            "protocol mqtt",
            f"certfile {self.cert}",
            f"keyfile {self.key}",
            f"cafile {self.ca}",
            "require_certificate false",
        ]
        if os.geteuid() == 0:
            # As root, mosquitto would switch to its own user, who cannot read
            # the test's temporary folder.
            lineas.insert(0, "user root")
        ruta.write_text("\n".join(lineas) + "\n")
        return ruta

    def _acepta_tls(self) -> bool:
        ctx = ssl.create_default_context(cafile=self.ca)
        try:
            with socket.create_connection(("127.0.0.1", self.puerto), timeout=1) as s:
                with ctx.wrap_socket(s, server_hostname="127.0.0.1"):
                    return True
        except (OSError, ssl.SSLError):
            return False

    def iniciar(self, limite: float = 10.0) -> "Mosquitto":
        # A free port may be taken between the look-up and the start: try again.
        for _ in range(3):
            self.puerto = puerto_libre()
            conf = self._configuracion()
            self._proceso = subprocess.Popen([MOSQUITTO, "-c", str(conf)], stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            fin = time.monotonic() + limite
            while time.monotonic() < fin and self._proceso.poll() is None:
                if self._acepta_tls():
                    return self
                time.sleep(0.05)
            self.parar()
        raise RuntimeError(f"mosquitto no arrancó:\n{self.log()}")

    def parar(self) -> None:
        p, self._proceso = self._proceso, None
        if p and p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)

    def log(self) -> str:
        return self.registro.read_text(errors="replace") if self.registro.exists() else ""

    def publicar(self, topic: str, mensaje: str | bytes, *, retener: bool = False, qos: int = 0,
                 clave: str | None = None) -> subprocess.CompletedProcess:
        """One message through mosquitto_pub as user "bblp" (with `clave`,
        or the right code); a failure raises with mosquitto_pub's output."""
        if isinstance(mensaje, str):
            mensaje = mensaje.encode()
        orden = [MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(self.puerto), "--cafile", self.ca,
                 "-u", USUARIO, "-P", self.codigo if clave is None else clave,
                 "-q", str(qos), "-t", topic, "-s"]
        if retener:
            orden.append("-r")
        r = subprocess.run(orden, input=mensaje, capture_output=True, timeout=15)
        if r.returncode != 0:
            raise RuntimeError(f"mosquitto_pub falló ({r.returncode}): {r.stderr.decode(errors='replace')}")
        return r

    def __enter__(self) -> "Mosquitto":
        return self.iniciar()

    def __exit__(self, *exc) -> None:
        self.parar()
