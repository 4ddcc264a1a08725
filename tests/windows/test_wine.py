"""conector.exe, the Windows program, run under Wine and driven from Linux.

tests/windows/con-wine.sh gives this module a Wine prefix of its own
(WINEPREFIX) and removes it afterwards; CONECTOR names the .exe. The program
runs hidden on a port of its own; its folder is the prefix's
%APPDATA%\\Forjadex-Conector, emptied before each test. The browser opening
goes from the program through rundll32 and Wine's browser bridge to the
fake xdg-open on PATH (fakes/conector.py), which only records it.

Every peer listens on 127.0.0.1: the fake Klipper printer, the fake site
over HTTPS with a throw-away certificate authority (given to the program
through SSL_CERT_FILE), and the search's UDP targets; the search's networks
are set to loopback by its test settings, so nothing leaves this machine.

The installer (conector-instalador.exe, next to the .exe) is run silently
(/S) into the same prefix, and so is the uninstaller it leaves.

The prefix has a virtual X server of its own as its display (con-wine.sh
--pantalla), so the program's windows exist: the message box it shows, and
the hidden window through which the end of the session reaches it.
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import socket
import subprocess

import pytest

from fakes.certificados import crear_certificados
from fakes.conector import Entorno, esperar
from fakes.moonraker_falso import MoonrakerFalso
from fakes.moonraker_hostil import MoonrakerHostil, anidada
from fakes.sitio_falso import SitioFalso

EMAIL, CLAVE = "ana@taller.es", "secreta"
ARRANQUE = 60  # seconds for a start under Wine on a busy machine


def carpeta_appdata() -> pathlib.Path:
    usuarios = pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c" / "users"
    for u in sorted(usuarios.iterdir()):
        roaming = u / "AppData" / "Roaming"
        if u.name != "Public" and roaming.is_dir():
            return roaming
    raise AssertionError(f"no encuentro AppData\\Roaming en {usuarios}")


def quitar(ruta: pathlib.Path) -> None:
    """Removes the program's folder, or the file a test put in its place."""
    if ruta.is_dir() and not ruta.is_symlink():
        shutil.rmtree(ruta)
    else:
        ruta.unlink(missing_ok=True)


@pytest.fixture
def conector(tmp_path):
    e = Entorno(tmp_path)
    e.envoltorio = [os.environ.get("WINE", "wine")]
    e.carpeta = carpeta_appdata() / "Forjadex-Conector"
    quitar(e.carpeta)
    try:
        yield e
    finally:
        e.parar_todo()
        quitar(e.carpeta)


@pytest.fixture
def moonraker():
    m = MoonrakerFalso().iniciar()
    yield m
    m.parar()


def udp_propio():
    """A UDP socket of this test on 127.0.0.1: where the search's datagrams go."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.2)
    return s


def valor_run() -> str:
    """What `reg query` prints for the program's value of the user's Run key."""
    r = subprocess.run([os.environ.get("WINE", "wine"), "reg", "query",
                        r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run", "/v", "Forjadex Conector"],
                       capture_output=True, text=True, timeout=ARRANQUE, stdin=subprocess.DEVNULL)
    return r.stdout


def entrar(p, sitio):
    return p.api("/api/entrar", {"site": sitio.url + "/", "email": EMAIL, "clave": CLAVE}, limite=60)


def crudo(puerto: int, peticion: bytes) -> bytes:
    """Sends raw bytes to the control port; everything read until it closes."""
    with socket.create_connection(("127.0.0.1", puerto), timeout=15) as s:
        s.sendall(peticion)
        datos = b""
        while chunk := s.recv(65536):
            datos += chunk
        return datos


def test_version(conector):
    r = conector.ejecutar("--version", limite=ARRANQUE)
    assert (r.returncode, r.stdout) == (0, "Conector Forjadex 2.0.0\n")
    assert not conector.carpeta.exists()  # no folder, no log, no settings


def test_de_la_impresora_al_sitio_busqueda_segunda_instancia_y_cierre(conector, moonraker, tmp_path):
    ca, cert, key = crear_certificados(str(tmp_path))
    ssdp, elegoo = udp_propio(), udp_propio()
    with SitioFalso({EMAIL: CLAVE}, cert=cert, key=key) as sitio, ssdp, elegoo:
        sitio.sembrar("ajustes", {"impresoras": [{"id": "p1", "nombre": "Voron"}]})
        conector.variables["SSL_CERT_FILE"] = ca
        conector.variables["FJDX_BUSQUEDA_PRUEBA"] = json.dumps({
            "ssdp": [f"127.0.0.1:{ssdp.getsockname()[1]}"],
            "elegoo": f"127.0.0.1:{elegoo.getsockname()[1]}",
            "redes": ["127.0.0.1"]})
        p = conector.iniciar(limite=ARRANQUE)

        # The page and the API, reached from Linux.
        estado, cab, cuerpo = p.pedir("GET", "/")
        assert estado == 200 and cab["content-type"].startswith("text/html") and b"<html" in cuerpo
        estado, st = p.api("/api/estado")
        assert estado == 200 and st["so"] == "windows" and st["version"] == "2.0.0"
        # The start at sign-in, on by default: the Run value names the
        # program in quotes and starts it hidden.
        programa = subprocess.run([conector.envoltorio[0], "winepath", "-w", os.environ["CONECTOR"]],
                                  capture_output=True, text=True, timeout=ARRANQUE).stdout.strip()
        esperar(lambda: f'"{programa}" --oculto' in valor_run(), 20, que="el valor de Run")

        # Signed in over HTTPS (the test authority trusted through
        # SSL_CERT_FILE); the printer's status reaches the site.
        assert entrar(p, sitio) == (200, {"ok": True})
        moonraker.estado, moonraker.progreso, moonraker.archivo = "printing", 0.25, "caja.gcode"
        r = p.api("/api/impresora", {"id": "p1", "tipo": "klipper", "ip": "127.0.0.1",
                                     "puerto": moonraker.puerto}, limite=60)
        assert r == (200, {"ok": True})
        doc = esperar(lambda: sitio.doc("e-p1"), 40, que="el documento de estado")
        assert (doc["estado"], doc["pct"], doc["tipo"], doc["archivo"]) == ("printing", 25, "klipper",
                                                                            "caja.gcode")

        # A search over loopback only: it ends, and says so.
        estado, _ = p.api("/api/buscar", {})
        assert estado == 200
        st = esperar(lambda: (lambda s: s if not s["buscando"] else None)(p.api("/api/estado")[1]),
                     120, 0.5, "el final de la búsqueda")
        assert any("Búsqueda terminada" in l for l in st["logs"]), st["logs"]
        assert ssdp.recv(2048).startswith(b"M-SEARCH")  # the datagrams went where they were told

        # A second start says so, shows the first in the browser and leaves.
        r = conector.ejecutar("--oculto", f"--puerto={p.puerto}", limite=ARRANQUE)
        assert r.returncode == 0 and "ya está en marcha" in r.stderr, r
        assert r.stdout == ""
        esperar(conector.urls_abiertas, 20, que="el navegador abierto en la primera")
        assert conector.urls_abiertas() == [[f"http://localhost:{p.puerto}/"]]
        assert p.vivo() and p.responde()

        # Closed from the page: status 0, the settings file whole.
        assert p.api("/api/cerrar", {}) == (200, {"ok": True})
        assert p.esperar_fin(20) == 0
        cfg = conector.leer_config()
        assert cfg["email"] == EMAIL and cfg["site"] == sitio.url
        assert cfg["impresoras"]["p1"]["puerto"] == moonraker.puerto
        assert sorted(x.name for x in conector.carpeta.iterdir()) == ["conector.json", "conector.log"]
        assert "Conector Forjadex 2.0.0 en marcha" in conector.leer_log()


def test_impresora_hostil_y_peticiones_ambiguas(conector, tmp_path):
    hostil = MoonrakerHostil().iniciar()
    try:
        p = conector.iniciar(limite=ARRANQUE)
        # 100,000 levels of nesting where a file name belongs: the printer is
        # said to be unreadable, the program goes on.
        hostil.cuerpo = anidada(100_000)
        r = p.api("/api/probar", {"tipo": "klipper", "ip": "127.0.0.1", "puerto": hostil.puerto},
                  limite=60)
        assert r[0] == 400 and "JSON" in r[1]["error"], r
        assert hostil.servidas >= 1

        # Framing that one side could read as two requests: one 400, closed.
        escondida = b"GET /escondida HTTP/1.1\r\nHost: x\r\n\r\n"
        for peticion in (
                b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + escondida,
                b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
                + escondida,
                b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n" + escondida):
            datos = crudo(p.puerto, peticion)
            assert datos.startswith(b"HTTP/1.1 400 ") and datos.count(b"HTTP/1.1 ") == 1, datos
        assert p.vivo() and p.responde()
    finally:
        hostil.parar()


def test_instalador_silencioso_y_desinstalador_que_deja_los_ajustes(conector):
    instalador = pathlib.Path(os.environ["CONECTOR"]).with_name("conector-instalador.exe")
    assert instalador.is_file(), f"scripts/windows.sh hace {instalador}"
    wine = conector.envoltorio[0]
    c = pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c"
    carpeta = c / "Program Files" / "Forjadex Conector"
    acceso = c / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Conector Forjadex.lnk"
    clave = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ForjadexConector"

    def reg_query(*args: str) -> subprocess.CompletedProcess:
        return subprocess.run([wine, "reg", "query", *args], capture_output=True, text=True,
                              timeout=ARRANQUE, stdin=subprocess.DEVNULL)

    r = subprocess.run([wine, str(instalador), "/S"], capture_output=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r
    assert (carpeta / "conector.exe").read_bytes() == pathlib.Path(os.environ["CONECTOR"]).read_bytes()
    assert acceso.is_file()
    assert "desinstalar.exe" in reg_query(clave, "/v", "UninstallString").stdout
    # The start at sign-in, chosen by default, registered by the program itself.
    assert r'"C:\Program Files\Forjadex Conector\conector.exe" --oculto' in valor_run()
    # The installed program runs.
    r = subprocess.run([wine, r"C:\Program Files\Forjadex Conector\conector.exe", "--version"],
                       capture_output=True, text=True, timeout=ARRANQUE, stdin=subprocess.DEVNULL)
    assert r.stdout == "Conector Forjadex 2.0.0\n"

    ajustes = b'{"site": "https://taller.example", "impresoras": {}, "arranque": true}'
    conector.escribir_config(ajustes)
    # The uninstaller copies itself away and runs from there: wait for its work.
    r = subprocess.run([wine, str(carpeta / "desinstalar.exe"), "/S"], capture_output=True,
                       timeout=120, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r
    esperar(lambda: not carpeta.exists(), 60, 0.5, "la carpeta del programa quitada")
    assert not acceso.exists()
    assert reg_query(clave).returncode != 0
    assert "Forjadex Conector" not in valor_run()
    assert conector.archivo_config.read_bytes() == ajustes  # the user's settings stay


def ventanas() -> list[tuple[str, list[str]]]:
    """The visible top-level windows of the prefix's desktop: each one's
    title and the texts of its child windows."""
    r = subprocess.run([os.environ.get("WINE", "wine"), os.environ["SISTEMA_WINDOWS_TEST"], "--ventanas"],
                       capture_output=True, timeout=ARRANQUE, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r
    lista: list[tuple[str, list[str]]] = []
    for linea in r.stdout.decode("utf-8", errors="replace").splitlines():
        if linea.startswith("  ") and lista:
            lista[-1][1].append(linea[2:])
        else:
            lista.append((linea, []))
    return lista


def test_carpeta_que_no_se_puede_crear_se_dice_y_sigue(conector):
    # A file where the program's folder belongs: the folder cannot be made.
    conector.carpeta.parent.mkdir(parents=True, exist_ok=True)
    conector.carpeta.write_bytes(b"no soy una carpeta")
    p = conector.iniciar(limite=ARRANQUE)
    esperar(lambda: "la configuración no se guardará" in p.errores(), 10, que="el aviso")
    assert p.errores().count("la configuración no se guardará") == 1
    # Started at sign-in there is nobody reading standard error: the same
    # words in one message box with the program's title.
    def cajas():
        return [t for t, hijos in ventanas() if any("la configuración no se guardará" in h for h in hijos)]
    esperar(cajas, 30, 0.5, "la caja de aviso")
    assert cajas() == ["Conector Forjadex"]
    assert p.api("/api/estado")[0] == 200
    assert conector.carpeta.read_bytes() == b"no soy una carpeta"


def test_fin_de_sesion_lo_para_limpio(conector, moonraker):
    """A sign-out or shutdown: the session asks every top-level window
    whether it may end (WM_QUERYENDSESSION) and then says it ends
    (WM_ENDSESSION). The hidden program, with no console, stops by itself
    through its hidden window, with what it saved whole."""
    p = conector.iniciar(limite=ARRANQUE)
    r = p.api("/api/impresora", {"id": "p1", "tipo": "klipper", "ip": "127.0.0.1",
                                 "puerto": moonraker.puerto}, limite=60)
    assert r == (200, {"ok": True})
    assert p.api("/api/arranque", {"on": False}) == (200, {"ok": True})

    # What wineboot does for a sign-out: the messages only, nothing killed.
    r = subprocess.run([conector.envoltorio[0], "wineboot", "--end-session"], capture_output=True,
                       timeout=120, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r
    assert p.esperar_fin(30) == 0
    cfg = conector.leer_config()
    assert cfg["impresoras"]["p1"]["puerto"] == moonraker.puerto and cfg["arranque"] is False
    # A process that does not stop itself is ended by the session once its
    # windows have answered (also with status 0 here): only the program's
    # own stop line shows that it stopped itself, on its own terms.
    log = conector.leer_log()
    assert log.count("La sesión termina: el conector se detiene") == 1, log


def test_confia_en_el_almacen_raiz_de_windows(conector, tmp_path):
    """Without SSL_CERT_FILE the trusted roots are Windows' own ROOT store."""
    ca, cert, key = crear_certificados(str(tmp_path))
    sin_variables = {"SSL_CERT_FILE": None, "SSL_CERT_DIR": None}  # this machine may set them
    with SitioFalso({EMAIL: CLAVE}, cert=cert, key=key) as sitio:
        p = conector.iniciar(limite=ARRANQUE, env=sin_variables)
        estado, r = entrar(p, sitio)
        assert estado == 400 and "certificate verify failed" in r["error"], r
        p.parar()

        # The authority into the user's ROOT store, through the system's API
        # (the Windows module's test program does it).
        r = subprocess.run([conector.envoltorio[0], os.environ["SISTEMA_WINDOWS_TEST"], "--anadir-raiz", ca],
                           capture_output=True, timeout=ARRANQUE, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r
        p = conector.iniciar(limite=ARRANQUE, env=sin_variables)
        r = entrar(p, sitio)
        assert r == (200, {"ok": True}), r[1]
