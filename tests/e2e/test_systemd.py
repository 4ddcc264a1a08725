"""The service under a real systemd: the Debian package of the test build,
installed and run as a user would, in a booted Debian 12 container
(fakes/contenedor.py) with a private network.

One container serves the whole file, in order: the package is installed
with apt-get, a user is made with useradd -m, and `systemctl enable --now`
alone must give a working service. Then the ways a service ends are tried
(stop, crash, hang, repeated crashes, a folder it cannot write, a port
already taken), the search runs inside the sandbox against fake printers
in a namespace of the test's own, and last the package is upgraded and
purged. Timings are printed (pytest -s shows them); they are figures to
report, not checks.

The checks that restart the service on purpose use a drop-in with short
pauses (RestartSec=300ms, WatchdogSec=3) so that they take seconds; the start
limit and everything else are the unit's own.
"""

from __future__ import annotations

import http.client
import json
import os
import pathlib
import re
import socket
import subprocess
import threading
import time

import pytest

from fakes.conector import binario, esperar
from fakes.contenedor import Contenedor, motivo_sin_contenedor, raiz
from fakes.lab import Lab

MOTIVO = motivo_sin_contenedor()
pytestmark = pytest.mark.skipif(MOTIVO is not None, reason=MOTIVO or "")

USUARIO = "taller"
UNIDAD = f"forjadex-conector@{USUARIO}.service"
CARPETA = f"/home/{USUARIO}/.config/Forjadex-Conector"
PUERTO = 7731
VIEJA, NUEVA = "1.9.0", "2.0.0"
DROP_IN = f"/etc/systemd/system/{UNIDAD}.d/pruebas.conf"
LINEA_ARRANQUE = "Conector Forjadex 2.0.0 en marcha"
# What a sandbox that forbids a socket or a system call makes the program say.
PROHIBIDO = re.compile(r"permission denied|operation not permitted|permiso denegado", re.I)


def _orden(*args, **kw) -> str:
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300, **kw)
    assert r.returncode == 0, f"{' '.join(map(str, args))}:\n{r.stdout}\n{r.stderr}"
    return r.stdout


def _debs(destino: pathlib.Path, versiones) -> dict[str, pathlib.Path]:
    """The package of the test build, made by CPack once per version (side
    by side)."""
    trabajos = {}
    for v in versiones:
        (destino / v).mkdir(parents=True)
        trabajos[v] = subprocess.Popen(
            ["cpack", "-G", "DEB", "--config", str(pathlib.Path(binario()).parent / "CPackConfig.cmake"),
             "-B", str(destino / v), "-D", f"CPACK_PACKAGE_VERSION={v}"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    debs = {}
    for v, t in trabajos.items():
        salida, _ = t.communicate(timeout=300)
        assert t.returncode == 0, salida
        (debs[v],) = (destino / v).glob("*.deb")
    return debs


def _dependencias(deb: pathlib.Path) -> list[str]:
    """The packages named by Depends and Recommends, for the container's tree."""
    campos = ",".join(_orden("dpkg-deb", "-f", deb, c).strip() for c in ("Depends", "Recommends"))
    return sorted({a.split()[0].split(":")[0] for d in campos.split(",") for a in d.split("|")
                   if a.strip()})


def _en_espacio(pid: int, hacer):
    """Runs `hacer` in a thread that has entered the network namespace of
    `pid`; a socket made there keeps that namespace."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    hecho: list = []

    def hilo():
        try:
            fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
            try:
                if libc.setns(fd, 0x40000000) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)
            hecho.append(hacer())
        except Exception as e:  # handed to the caller
            hecho.append(e)
    t = threading.Thread(target=hilo)
    t.start()
    t.join()
    if isinstance(hecho[0], Exception):
        raise hecho[0]
    return hecho[0]


class Maquina:
    """The booted container and the service's instance in it."""

    def __init__(self, c: Contenedor):
        self.c = c

    def sh(self, guion: str, comprobar=True) -> subprocess.CompletedProcess:
        return self.c.ejecutar("sh", "-c", guion, comprobar=comprobar)

    def systemctl(self, *args, comprobar=True) -> subprocess.CompletedProcess:
        return self.c.ejecutar("systemctl", *args, comprobar=comprobar)

    def prop(self, *nombres: str) -> dict[str, str]:
        r = self.systemctl("show", UNIDAD, *(f"--property={n}" for n in nombres))
        return dict(l.split("=", 1) for l in r.stdout.splitlines() if "=" in l)

    def pid(self) -> int:
        return int(self.prop("MainPID")["MainPID"])

    def activo(self) -> bool:
        return self.prop("ActiveState")["ActiveState"] == "active"

    def marca(self) -> str:
        """A point in the journal; diario() reads what came after it."""
        r = self.c.ejecutar("journalctl", "-n", "1", "-o", "json", "--no-pager")
        return json.loads(r.stdout)["__CURSOR"]

    def diario(self, desde: str) -> str:
        return self.c.ejecutar("journalctl", "-u", UNIDAD, "-o", "cat", "--no-pager",
                               f"--after-cursor={desde}").stdout

    def esperar_diario(self, desde: str, texto: str, limite=20) -> str:
        return esperar(lambda: (d := self.diario(desde)) and texto in d and d, limite, 0.1,
                       que=f"«{texto}» en el diario")

    def api(self, ruta: str, cuerpo=None) -> tuple[int, object]:
        """A control API call as the page makes it, to the service's port
        inside the container."""
        c = http.client.HTTPConnection("127.0.0.1", PUERTO, timeout=10)
        c.sock = _en_espacio(self.c.pid, lambda: socket.create_connection(("127.0.0.1", PUERTO), 10))
        try:
            cab = {"Host": f"localhost:{PUERTO}", "X-FJDX": "1"}
            if cuerpo is None:
                c.request("GET", ruta, headers=cab)
            else:
                cab["Content-Type"] = "application/json"
                c.request("POST", ruta, json.dumps(cuerpo), cab)
            r = c.getresponse()
            datos = r.read()
            return r.status, json.loads(datos) if datos else None
        finally:
            c.close()

    def esperar_reinicio(self, antes: int, limite=30) -> float:
        """Waits until a new main process is ready; its ready time on the
        monotonic clock, in seconds."""
        def listo():
            p = self.prop("MainPID", "ActiveState", "ActiveEnterTimestampMonotonic")
            nuevo = int(p["MainPID"])
            return (p["ActiveState"] == "active" and nuevo not in (0, antes)
                    and int(p["ActiveEnterTimestampMonotonic"]) / 1e6)
        return esperar(listo, limite, 0.05, que="que el servicio vuelva a estar en marcha")

    def desde_cero(self) -> None:
        """The instance running again with its start limit counter at zero."""
        self.systemctl("reset-failed", UNIDAD, comprobar=False)
        if not self.activo():
            self.systemctl("start", UNIDAD)
        self.systemctl("reset-failed", UNIDAD, comprobar=False)


def cifra(nombre: str, valor: float, unidad: str = "s") -> None:
    print(f"\n[cifra] {nombre}: {valor:.3f} {unidad}" if unidad else f"\n[cifra] {nombre}: {valor}")


@pytest.fixture(scope="module")
def maquina(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("debs")
    debs = _debs(tmp, (VIEJA, NUEVA))
    inicio = time.monotonic()
    rootfs = raiz(_dependencias(debs[NUEVA]))
    cifra("raíz del contenedor (hecha o de la caché)", time.monotonic() - inicio)
    c = Contenedor(rootfs)
    try:
        inicio = time.monotonic()
        c.arrancar()
        cifra("arranque del contenedor", time.monotonic() - inicio)
        for deb in debs.values():
            c.copiar(deb, f"/root/{deb.name}")
        m = Maquina(c)
        m.debs = {v: f"/root/{d.name}" for v, d in debs.items()}
        yield m
    finally:
        c.parar()
        assert c.restos() == [], c.restos()


@pytest.fixture(scope="module")
def servicio(maquina):
    """As a new user does it: the package, an account, one systemctl call."""
    m = maquina
    m.c.ejecutar("apt-get", "install", "-y", "-q", m.debs[VIEJA], timeout=300)
    m.c.ejecutar("useradd", "-m", "-s", "/bin/sh", USUARIO)
    m.desde = m.marca()
    inicio = time.monotonic()
    r = m.systemctl("enable", "--now", UNIDAD, comprobar=False)
    m.segundos_enable = time.monotonic() - inicio
    assert r.returncode == 0, r.stdout + r.stderr + m.diario(m.desde)
    return m


def test_enable_now_basta_para_un_servicio_que_funciona(servicio):
    m = servicio
    p = m.prop("ActiveState", "SubState", "Type", "ExecMainStartTimestampMonotonic",
               "ActiveEnterTimestampMonotonic", "MainPID", "User", "NRestarts")
    assert (p["ActiveState"], p["SubState"], p["Type"]) == ("active", "running", "notify"), p
    # A Type=notify unit turns active at READY=1, which the program sends
    # once its port listens: the port answers from that moment on.
    estado, cuerpo = m.api("/api/estado")
    assert estado == 200 and isinstance(cuerpo, dict) and "buscando" in cuerpo, cuerpo
    cifra("systemctl enable --now (hasta READY)", m.segundos_enable)
    cifra("del exec del programa a READY",
          (int(p["ActiveEnterTimestampMonotonic"]) - int(p["ExecMainStartTimestampMonotonic"])) / 1e6)

    # The folder was made by the unit, the user's, 0700, and written to.
    r = m.sh(f"stat -c '%U %a' {CARPETA} && ls {CARPETA} && stat -c '%U' {CARPETA}/conector.json")
    duenno, modo = r.stdout.split()[:2]
    assert (duenno, modo) == (USUARIO, "700"), r.stdout
    assert "conector.json" in r.stdout and r.stdout.split()[-1] == USUARIO, r.stdout
    # The program's own start line reached the journal, and nothing was refused.
    diario = m.esperar_diario(m.desde, LINEA_ARRANQUE)
    assert not PROHIBIDO.search(diario), diario

    rss = m.sh(f"grep VmRSS /proc/{m.pid()}/status").stdout.split()[1]
    cifra("memoria residente bajo la unidad (VmRSS)", int(rss), "KiB")


@pytest.fixture(scope="module")
def rapido(servicio):
    """Short pauses for the checks that restart the service on purpose."""
    m = servicio
    m.sh(f"mkdir -p {os.path.dirname(DROP_IN)} && printf '[Service]\\nRestartSec=300ms\\nWatchdogSec=3\\n' "
         f"> {DROP_IN} && systemctl daemon-reload")
    m.systemctl("restart", UNIDAD)
    return m


def test_la_busqueda_funciona_dentro_del_aislamiento(rapido, tmp_path):
    m = rapido
    m.desde_cero()
    vivo = m.pid()
    lab = LabContenedor(m.c.pid)
    try:
        lab.crear()
        lab.impresoras({"klipper": 21, "bambu": 28, "elegoo": 29}, tmp_path / "impresoras.log")
        desde = m.marca()
        inicio = time.monotonic()
        assert m.api("/api/buscar", {}) == (200, {"ok": True})

        def terminada():
            _, e = m.api("/api/estado")
            return None if e["buscando"] else e
        estado = esperar(terminada, 60, 0.2, que="que la búsqueda termine")
        cifra("búsqueda dentro del contenedor", time.monotonic() - inicio)
    finally:
        lab.borrar()
    # TCP (the scan), UDP broadcast (Elegoo) and SSDP (Bambu Lab), each
    # through the unit's address families and system-call filter.
    tipos = sorted(e["tipo"] for e in estado["encontradas"])
    assert tipos == ["bambu", "elegoo", "klipper"], estado["encontradas"]
    diario = m.esperar_diario(desde, "Búsqueda terminada")
    assert not PROHIBIDO.search(diario), diario
    # The search took longer than the watchdog time (3 s), and the event
    # loop kept pinging through it: the same process, never restarted.
    assert m.prop("MainPID", "NRestarts") == {"MainPID": str(vivo), "NRestarts": "0"}


class LabContenedor(Lab):
    """The search lab with the container in the connector's place: one end
    of the pair goes into the container's private network, which gets a
    default route through it, so that even the all-ones broadcast and the
    multicast group reach the fake printers, and nothing else. Every
    other address of the /24 but the container's own is the printers'
    namespace's too, so the scan's tries at empty addresses are refused at
    once instead of waiting out their time."""

    def __init__(self, pid: int):
        super().__init__()
        self.pid = pid

    def crear(self) -> "LabContenedor":
        self._creado = True
        pasos = [
            ["ip", "netns", "add", self.ns_impresoras],
            ["ip", "link", "add", self._veth_c, "type", "veth", "peer", "name", self._veth_i],
            ["ip", "link", "set", self._veth_c, "netns", str(self.pid)],
            ["ip", "link", "set", self._veth_i, "netns", self.ns_impresoras],
            ["ip", "-n", self.ns_impresoras, "addr", "add", f"{self.ip(20)}/24", "dev", self._veth_i],
            ["ip", "-n", self.ns_impresoras, "link", "set", "lo", "up"],
            ["ip", "-n", self.ns_impresoras, "link", "set", self._veth_i, "up"],
        ]
        # The /24 but .10, in blocks.
        for bloque in ("0/29", "8/31", "11/32", "12/30", "16/28", "32/27", "64/26", "128/25"):
            pasos.append(["ip", "-n", self.ns_impresoras, "route", "add", "local",
                          f"{self.red}.{bloque}", "dev", "lo"])
        dentro = ["nsenter", "-t", str(self.pid), "-n", "ip"]
        pasos += [
            [*dentro, "addr", "add", f"{self.ip_conector}/24", "dev", self._veth_c],
            [*dentro, "link", "set", self._veth_c, "up"],
            [*dentro, "route", "add", "default", "dev", self._veth_c],
        ]
        for p in pasos:
            _orden(*p)
        return self


def test_parar_es_una_salida_limpia(rapido):
    m = rapido
    m.desde_cero()
    desde = m.marca()
    inicio = time.monotonic()
    m.systemctl("stop", UNIDAD)
    cifra("systemctl stop", time.monotonic() - inicio)
    p = m.prop("ActiveState", "Result", "ExecMainCode", "ExecMainStatus")
    # Exited by itself with status 0 (code 1 is "exited", 2 would be "killed").
    assert p == {"ActiveState": "inactive", "Result": "success", "ExecMainCode": "1",
                 "ExecMainStatus": "0"}, p
    assert "recibida: el conector se detiene" in m.diario(desde)
    m.systemctl("start", UNIDAD)


def test_un_fallo_y_un_bloqueo_se_reinician(rapido):
    m = rapido
    m.desde_cero()
    # kill -9: a crash.
    antes = m.pid()
    m.systemctl("kill", "--kill-who=main", "--signal=SIGKILL", UNIDAD)
    golpe = time.monotonic()
    listo = m.esperar_reinicio(antes)
    cifra("reinicio tras kill -9 (RestartSec=300ms)", listo - golpe)
    assert m.prop("NRestarts")["NRestarts"] == "1"

    # SIGSTOP: a hung event loop stops pinging; the watchdog ends it.
    desde = m.marca()
    antes = m.pid()
    m.systemctl("kill", "--kill-who=main", "--signal=SIGSTOP", UNIDAD)
    golpe = time.monotonic()
    listo = m.esperar_reinicio(antes)
    cifra("reinicio tras un bloqueo (WatchdogSec=3, RestartSec=300ms)", listo - golpe)
    assert "Watchdog timeout" in m.diario(desde)
    assert m.prop("NRestarts")["NRestarts"] == "2"


def test_cinco_fallos_seguidos_acaban_en_el_limite(rapido):
    m = rapido
    m.systemctl("reset-failed", UNIDAD)  # the limit counts from here
    m.systemctl("restart", UNIDAD)  # the first start of the five it allows
    desde = m.marca()
    for i in range(1, 6):
        antes = m.pid()
        m.systemctl("kill", "--kill-who=main", "--signal=SIGKILL", UNIDAD)
        if i < 5:
            m.esperar_reinicio(antes)
    esperar(lambda: m.prop("ActiveState")["ActiveState"] == "failed", 20, 0.1,
            que="que la unidad se quede en fallo")
    assert "Start request repeated too quickly" in m.diario(desde)
    time.sleep(2)  # and it stays there: no endless loop
    assert m.prop("ActiveState", "MainPID") == {"ActiveState": "failed", "MainPID": "0"}
    m.desde_cero()


@pytest.mark.parametrize("caso", ["carpeta-sin-permiso", "puerto-ocupado"])
def test_un_arranque_imposible_se_dice_en_el_diario(rapido, caso):
    m = rapido
    m.systemctl("stop", UNIDAD)
    m.systemctl("reset-failed", UNIDAD, comprobar=False)
    ocupante = None
    if caso == "carpeta-sin-permiso":
        m.sh(f"chmod 500 {CARPETA}")
        esperado = ["no puedo escribir en la carpeta " + CARPETA, "Permission denied",
                    "El servicio se detiene"]
    else:
        def ocupar():
            s = socket.socket()
            s.bind(("127.0.0.1", PUERTO))
            s.listen()
            return s
        ocupante = _en_espacio(m.c.pid, ocupar)
        esperado = [f"127.0.0.1:{PUERTO}", "El servicio se detiene", f"ocupa el puerto {PUERTO}"]
    try:
        desde = m.marca()
        m.systemctl("start", "--no-block", UNIDAD)
        diario = m.esperar_diario(desde, "Failed with result 'exit-code'")
        linea = next((l for l in diario.splitlines() if "El servicio se detiene" in l), diario)
        for e in esperado:
            assert e in linea, diario
        assert LINEA_ARRANQUE not in diario
        # It is retried, not left running without its folder or its port.
        assert m.prop("ExecMainStatus")["ExecMainStatus"] == "1"
    finally:
        m.systemctl("stop", UNIDAD, comprobar=False)
        if ocupante:
            ocupante.close()
        m.sh(f"chmod 700 {CARPETA}")
        m.desde_cero()


def test_actualizar_conserva_la_configuracion_y_purgar_la_carpeta(servicio):
    m = servicio
    # The first start drew the access code at random and saved it: a file
    # made anew would hold another one.
    json_antes = m.sh(f"cat {CARPETA}/conector.json").stdout
    assert re.search(r'"codigo": *"\w+"', json_antes), json_antes
    antes = m.pid()
    m.c.ejecutar("apt-get", "install", "-y", "-q", m.debs[NUEVA], timeout=300)
    assert m.c.ejecutar("dpkg-query", "-W", "-f=${Version}", "forjadex-conector").stdout == NUEVA
    # The running instance was restarted on the new program, with its settings.
    m.esperar_reinicio(antes)
    assert m.sh(f"cat {CARPETA}/conector.json").stdout == json_antes
    assert m.api("/api/estado")[0] == 200

    m.c.ejecutar("apt-get", "purge", "-y", "-q", "forjadex-conector", timeout=300)
    for ruta in ("/usr/bin/conector", "/usr/lib/systemd/system/forjadex-conector@.service",
                 f"/etc/systemd/system/multi-user.target.wants/{UNIDAD}"):
        assert m.sh(f"test -e {ruta} || test -L {ruta}", comprobar=False).returncode == 1, ruta
    assert m.prop("LoadState")["LoadState"] == "not-found"
    procesos = m.sh("cat /proc/[0-9]*/comm 2>/dev/null", comprobar=False).stdout.split()
    assert "systemd" in procesos and "conector" not in procesos, procesos
    # The user's files stay.
    assert m.sh(f"cat {CARPETA}/conector.json").stdout == json_antes
    assert m.sh(f"ls {CARPETA}").stdout.split() == ["conector.json", "conector.log"]
