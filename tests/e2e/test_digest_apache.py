"""HTTP Digest against a peer we did not write: Debian's Apache with
mod_auth_digest, started by the test on a free loopback port from a folder of
its own, in front of PrusaLink-shaped static answers. The real program's
connection test reads a prusalink printer whose address is that Apache.

ApacheDigest writes the config from fakes/apache/httpd.conf.in, the password
file (htdigest format: user:realm:MD5(user:realm:password)) and the two
answers, runs `apache2 -X` (one process, in the foreground) and waits for
its port; peticiones() reads its access log as (request line, status,
Authorization) tuples. Skipped when apache2 is not installed.
"""

from __future__ import annotations

import hashlib
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from fakes.conector import puerto_libre

APACHE = shutil.which("apache2") or "/usr/sbin/apache2"
MODULOS = "/usr/lib/apache2/modules"
REALM = "Printer API"
PLANTILLA = pathlib.Path(__file__).parent / "fakes" / "apache" / "httpd.conf.in"


def disponible() -> bool:
    return os.access(APACHE, os.X_OK) and os.path.exists(f"{MODULOS}/mod_auth_digest.so")


class ApacheDigest:
    def __init__(self, usuario: str, clave: str, status: str, job: str):
        # Not under pytest's private tmp folder: run as root, Apache serves
        # as an unprivileged user that must be able to read these files.
        self.raiz = pathlib.Path(tempfile.mkdtemp(prefix="fjdx-apache-"))
        self.puerto = puerto_libre()
        self.usuario, self.clave, self.status, self.job = usuario, clave, status, job
        self._proc: subprocess.Popen | None = None

    def iniciar(self) -> "ApacheDigest":
        r = self.raiz
        (r / "www" / "api" / "v1").mkdir(parents=True)
        (r / "www" / "api" / "v1" / "status").write_text(self.status)
        (r / "www" / "api" / "v1" / "job").write_text(self.job)
        ha1 = hashlib.md5(f"{self.usuario}:{REALM}:{self.clave}".encode()).hexdigest()
        (r / "htdigest").write_text(f"{self.usuario}:{REALM}:{ha1}\n")
        (r / "mime.types").write_text("application/json\tjson\n")
        usuario = ""
        if os.geteuid() == 0:
            quien = "www-data" if _existe("www-data") else "nobody"
            usuario = f"User {quien}\nGroup #{pwd.getpwnam(quien).pw_gid}"
        conf = (PLANTILLA.read_text().replace("@RAIZ@", str(r))
                .replace("@PUERTO@", str(self.puerto)).replace("@MODULOS@", MODULOS)
                .replace("@USUARIO@", usuario))
        (r / "httpd.conf").write_text(conf)
        for d, _, archivos in os.walk(r):
            os.chmod(d, 0o755)
            for a in archivos:
                os.chmod(os.path.join(d, a), 0o644)
        self._salida = open(r / "salida.txt", "wb")
        self._proc = subprocess.Popen([APACHE, "-X", "-d", str(r), "-f", str(r / "httpd.conf")],
                                      stdin=subprocess.DEVNULL, stdout=self._salida,
                                      stderr=subprocess.STDOUT, env={"PATH": "/usr/sbin:/usr/bin:/bin"})
        fin = time.monotonic() + 15
        while time.monotonic() < fin:
            if self._proc.poll() is not None:
                raise RuntimeError(f"apache2 terminó al arrancar:\n{self.diagnostico()}")
            try:
                socket.create_connection(("127.0.0.1", self.puerto), timeout=0.5).close()
                return self
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(f"apache2 no abrió su puerto:\n{self.diagnostico()}")

    def diagnostico(self) -> str:
        textos = []
        for n in ("salida.txt", "error.log"):
            f = self.raiz / n
            if f.exists():
                textos.append(f.read_text(errors="replace"))
        return "\n".join(textos)

    def peticiones(self) -> list[tuple[str, int, str]]:
        f = self.raiz / "access.log"
        if not f.exists():
            return []
        filas = []
        for linea in f.read_text().splitlines():
            peticion, estado, autorizacion = linea.split("|", 2)
            autorizacion = autorizacion.replace('\\"', '"')  # the log escapes quotes
            filas.append((peticion, int(estado), "" if autorizacion == "-" else autorizacion))
        return filas

    def parar(self) -> None:
        if self._proc and self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait(timeout=5)
        if self._proc:
            self._salida.close()
        shutil.rmtree(self.raiz, ignore_errors=True)


def _existe(usuario: str) -> bool:
    try:
        pwd.getpwnam(usuario)
        return True
    except KeyError:
        return False


STATUS = """{"printer": {"state": "PRINTING", "temp_nozzle": 214.6, "temp_bed": 59.5},
 "job": {"id": 7, "progress": 37.5, "time_remaining": 90}}"""
JOB = """{"id": 7, "file": {"name": "CAJA~1.BGC", "display_name": "caja apache.bgcode"}}"""


@pytest.fixture
def apache():
    if not disponible():
        pytest.skip("apache2 no está instalado (scripts/instalar-dependencias.sh --tests)")
    a = ApacheDigest("maker", "secreto", STATUS, JOB).iniciar()
    yield a
    a.parar()


def test_digest_contra_apache(conector, apache):
    p = conector.iniciar()
    estado, r = p.api("/api/probar", {"tipo": "prusalink", "ip": "127.0.0.1",
                                      "puerto": apache.puerto, "clave": "secreto"})
    assert estado == 200, (r, apache.diagnostico())
    assert r["estado"] == {"estado": "printing", "pct": 37.5, "restante": 2,
                           "archivo": "caja apache.bgcode", "tBoquilla": 215, "tCama": 60}
    # Apache's own verdict on each request: the challenge, then the status and
    # the job both accepted with the one nonce and a count that grows.
    filas = apache.peticiones()
    assert [(f[0], f[1]) for f in filas[:3]] == [
        ("GET /api/v1/status HTTP/1.1", 401), ("GET /api/v1/status HTTP/1.1", 200),
        ("GET /api/v1/job HTTP/1.1", 200)], filas
    assert filas[0][2] == ""
    assert "nc=00000001" in filas[1][2] and "nc=00000002" in filas[2][2], filas
    nonce = lambda a: a.split('nonce="', 1)[1].split('"', 1)[0]
    assert nonce(filas[1][2]) == nonce(filas[2][2])


def test_digest_contra_apache_con_clave_mala(conector, apache):
    p = conector.iniciar()
    estado, r = p.api("/api/probar", {"tipo": "prusalink", "ip": "127.0.0.1",
                                      "puerto": apache.puerto, "clave": "otra"}, limite=30)
    assert (estado, r) == (400, {"error": "La impresora no acepta la contraseña, el código o la "
                                          "clave API. Revísalos."})
    assert [f[1] for f in apache.peticiones()[:2]] == [401, 401]
