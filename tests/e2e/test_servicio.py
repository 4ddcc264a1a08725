"""The program as a systemd service sees it: a home that is read-only but for
the configuration folder (ProtectHome=read-only plus ReadWritePaths), with
FJDX_SERVICIO set. A folder the service cannot write must end the program at
once with a clear line on standard error (the journal), so that the unit
fails instead of running without a configuration; a desktop run only warns.

The sandbox is made the way systemd makes it, with a private mount namespace
and read-only bind mounts (unshare), so these tests need root.

What the program tells a service manager is read here from a socket of the
test's own, given as $NOTIFY_SOCKET the way systemd gives its own: READY=1
once the port listens, WATCHDOG=1 at half of $WATCHDOG_USEC, STOPPING=1 on
SIGTERM before a clean exit. test_systemd.py shows the same under a real
systemd."""

import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from fakes.conector import binario, esperar, puerto_cerrado, puerto_libre

DETENIDO = "El servicio se detiene"


def _puede_montar():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    r = subprocess.run(["unshare", "-m", "sh", "-c", "mount --bind / /mnt 2>/dev/null || "
                        "mount -t tmpfs none /mnt"], capture_output=True)
    return r.returncode == 0


requiere_montar = pytest.mark.skipif(
    not _puede_montar(), reason="hace falta root y unshare -m para imitar el aislamiento de systemd")


@pytest.fixture
def caja(conector, tmp_path, monkeypatch):
    """Runs the program through a wrapper that makes $FJDX_RO read-only and,
    when given, $FJDX_RW writable again inside it, in a mount namespace of
    its own (nothing leaks to this machine)."""
    envoltura = tmp_path / "en-caja"
    envoltura.write_text(
        "#!/bin/sh\n"
        "exec unshare -m sh -c '"
        "set -e; mount --bind \"$FJDX_RO\" \"$FJDX_RO\"; "
        "mount -o remount,bind,ro \"$FJDX_RO\"; "
        "if [ -n \"$FJDX_RW\" ]; then mount --bind \"$FJDX_RW\" \"$FJDX_RW\"; "
        "mount -o remount,bind,rw \"$FJDX_RW\"; fi; "
        f"exec \"$0\" \"$@\"' '{binario()}' \"$@\"\n")
    envoltura.chmod(0o755)
    monkeypatch.setenv("CONECTOR", str(envoltura))
    return conector


def _servicio(conector, rw=None, servicio="1"):
    return {"FJDX_RO": str(conector.config), "FJDX_RW": str(rw) if rw else "",
            "FJDX_SERVICIO": servicio}


@requiere_montar
@pytest.mark.parametrize("existe", [False, True], ids=["carpeta-falta", "carpeta-de-solo-lectura"])
def test_servicio_sin_carpeta_escribible_se_detiene_y_lo_dice(caja, existe):
    if existe:
        caja.carpeta.mkdir(mode=0o700)
    r = caja.ejecutar("--oculto", "--puerto=1", env=_servicio(caja))
    assert r.returncode == 1, r.stderr
    assert r.stdout == ""
    lineas = r.stderr.splitlines()
    assert len(lineas) == 1, r.stderr
    assert lineas[0].startswith("Conector Forjadex: ")
    assert str(caja.carpeta) in lineas[0]
    assert "Read-only file system" in lineas[0]
    assert DETENIDO in lineas[0] and "ReadWritePaths" in lineas[0]


def test_servicio_con_un_archivo_en_lugar_de_carpeta_se_detiene(conector):
    # No sandbox needed: the folder cannot be made because a file is in the way.
    conector.config.rmdir()
    conector.config.write_text("no soy una carpeta")
    r = conector.ejecutar("--oculto", "--puerto=1", env={"FJDX_SERVICIO": "1"})
    assert r.returncode == 1
    assert "Not a directory" in r.stderr and DETENIDO in r.stderr
    assert conector.config.read_text() == "no soy una carpeta"


@requiere_montar
def test_servicio_con_su_carpeta_escribible_arranca(caja):
    caja.carpeta.mkdir(mode=0o700)
    p = caja.iniciar(env=_servicio(caja, rw=caja.carpeta))
    assert p.responde()
    assert caja.archivo_config.exists() and caja.archivo_log.exists()
    assert p.errores() == ""
    # The service never registers a start at sign-in.
    assert not caja.entrada_arranque.exists()


@requiere_montar
def test_en_el_escritorio_una_carpeta_de_solo_lectura_solo_avisa(caja):
    p = caja.iniciar(env=_servicio(caja, servicio=None))
    assert p.responde()
    errores = p.errores()
    assert errores.count("la configuración no se guardará") == 1, errores
    assert str(caja.carpeta) in errores and DETENIDO not in errores


class Gestor:
    """A service manager's notification socket, as systemd offers it
    through $NOTIFY_SOCKET: one datagram per message."""

    def __init__(self, carpeta):
        self.ruta = str(carpeta / "notify")
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.s.bind(self.ruta)

    def recibir(self, limite: float) -> str | None:
        self.s.settimeout(limite)
        try:
            return self.s.recv(4096).decode()
        except socket.timeout:
            return None

    def cerrar(self):
        self.s.close()


@pytest.fixture
def gestor(tmp_path):
    g = Gestor(tmp_path)
    yield g
    g.cerrar()


@pytest.mark.parametrize("vigilado", [True, False], ids=["con-vigilante", "vigilante-de-otro"])
def test_avisa_listo_vivo_y_parando_al_gestor_de_servicios(conector, gestor, vigilado):
    puerto = puerto_libre()
    env = {"NOTIFY_SOCKET": gestor.ruta, "WATCHDOG_USEC": "400000"}
    if not vigilado:
        env["WATCHDOG_PID"] = "1"  # a watchdog meant for another process
    p = conector.lanzar("--oculto", f"--puerto={puerto}", env=env, puerto=puerto)
    # READY=1 comes once the control port listens.
    assert gestor.recibir(15) == "READY=1"
    assert p.responde()
    # Pings at half the asked interval (200 ms) while the loop turns, and
    # none when the watchdog is not ours.
    pings = []
    fin = time.monotonic() + 1.5
    while (m := gestor.recibir(max(0.01, fin - time.monotonic()))) is not None:
        pings.append(m)
    if vigilado:
        assert set(pings) == {"WATCHDOG=1"} and len(pings) >= 3, pings
    else:
        assert pings == []
    # SIGTERM: STOPPING=1, then a clean exit.
    p.popen.send_signal(signal.SIGTERM)
    resto = [m for m in iter(lambda: gestor.recibir(5), None) if m != "WATCHDOG=1"]
    assert resto[:1] == ["STOPPING=1"], resto
    assert p.esperar_fin(10) == 0
    assert "Señal 15 recibida: el conector se detiene" in conector.leer_log()


def hilos(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("Threads:"))


@pytest.mark.parametrize("senal", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_sin_gestor_una_senal_de_parada_tambien_es_una_salida_limpia(conector, senal):
    # A site given by name, with somebody signed in: the name's look-up runs
    # on a thread of its own, which must not take the signal (and with it
    # the default action, death) before the event loop reads it.
    with puerto_cerrado() as cerrado:
        conector.escribir_config({"arranque": False, "site": f"http://localhost:{cerrado}/", "refresh": "r"})
        puerto = puerto_libre()
        p = conector.lanzar("--oculto", f"--puerto={puerto}", env={"NOTIFY_SOCKET": None}, puerto=puerto)
        esperar(p.responde, 15, que="que la página de control conteste")
        esperar(lambda: hilos(p.popen.pid) >= 2, 15, que="el hilo de las búsquedas de nombres")
        p.popen.send_signal(senal)
        assert p.esperar_fin(10) == 0
    assert f"Señal {int(senal)} recibida: el conector se detiene" in conector.leer_log()
