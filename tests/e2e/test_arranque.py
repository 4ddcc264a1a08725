"""The command line and a normal start: version, options, the log file, the
control port held by one instance, network mode, the browser opening and the
start-at-sign-in entry."""

import os
import pathlib
import re
import shutil
import stat
import subprocess
import tempfile
import time

import pytest

from fakes.conector import binario, esperar

VERSION = "Conector Forjadex 2.0.0\n"
AYUDAS = [
    "no abrir el navegador al arrancar",
    "permitir manejarlo desde otros equipos de la red (Raspberry Pi, NAS…)",
    "puerto de la página de control",
    "Linux/Raspberry: instalarlo como servicio que arranca solo (ejecutar con sudo)",
    "mostrar la versión",
]
LINEA_LOG = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def _como_nadie():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


@pytest.fixture(scope="module")
def sin_privilegios():
    """Runs the program as an unprivileged user, so that a command line that
    reaches the service installation can never install anything for real.
    Yields the keyword arguments for Entorno.ejecutar and the binary to use."""
    if os.geteuid() != 0:
        yield {}, binario()
        return
    popen = {"preexec_fn": _como_nadie, "cwd": "/"}
    try:
        subprocess.run([binario(), "-version"], check=True, capture_output=True, timeout=15,
                       **popen)
        yield popen, binario()
        return
    except (OSError, subprocess.SubprocessError):
        pass
    # "nobody" cannot reach the binary where it is: copy it to a folder
    # everyone can read.
    carpeta = pathlib.Path(tempfile.mkdtemp(prefix="fjdx-nadie-"))
    try:
        carpeta.chmod(0o755)
        copia = carpeta / "conector"
        shutil.copy(binario(), copia)
        copia.chmod(0o755)
        yield popen, str(copia)
    finally:
        shutil.rmtree(carpeta, ignore_errors=True)


@pytest.mark.parametrize("args", [
    ["-version"],
    ["--version"],
    ["--version", "--instalar-servicio"],
    ["-instalar-servicio", "-version", "--puerto=1"],
])
def test_version_se_imprime_y_nada_mas(conector, sin_privilegios, monkeypatch, args):
    popen, programa = sin_privilegios
    monkeypatch.setenv("CONECTOR", programa)
    r = conector.ejecutar(*args, **popen)
    assert (r.returncode, r.stdout, r.stderr) == (0, VERSION, "")
    assert not conector.carpeta.exists()  # no folder, no log, no configuration


def test_instalar_servicio_sin_ser_administrador_lo_explica(conector, sin_privilegios, monkeypatch):
    popen, programa = sin_privilegios
    monkeypatch.setenv("CONECTOR", programa)
    r = conector.ejecutar("--instalar-servicio", **popen)
    assert r.returncode == 1
    assert r.stdout == ("No se pudo instalar el servicio: "
                        "hace falta ejecutarlo como administrador (sudo)\n")


@pytest.mark.parametrize("args, error", [
    (["-bogus"], "opción desconocida: -bogus"),
    (["--oculto", "--puerto=abc"], 'valor no válido "abc" para la opción -puerto'),
    (["-oculto=si"], 'valor no válido "si" para la opción -oculto'),
    (["-puerto"], "falta el valor de la opción -puerto"),
])
def test_opcion_mala_sale_con_2_y_el_listado(conector, args, error):
    r = conector.ejecutar(*args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.splitlines()[0].startswith(error)
    for ayuda in AYUDAS:
        assert ayuda in r.stderr
    assert not conector.carpeta.exists()


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["-oculto", "-help"]])
def test_ayuda_sale_con_0(conector, args):
    r = conector.ejecutar(*args)
    assert r.returncode == 0
    assert "(por defecto 7731)" in r.stderr
    for ayuda in AYUDAS:
        assert ayuda in r.stderr
    assert not conector.carpeta.exists()


def test_arranque_normal_registra_una_vez_y_no_abre_el_navegador(conector):
    p = conector.iniciar()
    assert conector.carpeta.is_dir()
    assert stat.S_IMODE(conector.carpeta.stat().st_mode) == 0o700
    assert stat.S_IMODE(conector.archivo_log.stat().st_mode) == 0o600

    linea = LINEA_LOG + r"Conector Forjadex 2\.0\.0 en marcha\n"
    assert len(re.findall(linea, conector.leer_log())) == 1
    assert len(re.findall(linea, p.salida())) == 1
    assert "Modo red" not in conector.leer_log()

    estado, cabeceras, cuerpo = p.pedir("GET", "/")
    assert estado == 200 and cabeceras["content-type"].startswith("text/html")
    time.sleep(0.8)  # the opener would have run 400 ms after the start
    assert conector.urls_abiertas() == []


@pytest.mark.parametrize("tamano, cortado", [(2097152, False), (2097153, True)])
def test_log_de_mas_de_2_mib_se_vacia(conector, tamano, cortado):
    conector.carpeta.mkdir(mode=0o700, parents=True)
    conector.archivo_log.write_bytes(b"x" * tamano)
    conector.iniciar()
    datos = conector.archivo_log.read_bytes()
    if cortado:
        assert re.match(LINEA_LOG.encode() + rb"Conector Forjadex 2\.0\.0 en marcha\n$", datos)
    else:
        assert datos[:tamano] == b"x" * tamano
        assert b"Conector Forjadex 2.0.0 en marcha" in datos[tamano:]


def test_segunda_instancia_abre_el_navegador_en_la_primera_y_sale(conector):
    primera = conector.iniciar()
    inicio = time.monotonic()
    r = conector.ejecutar("--oculto", f"--puerto={primera.puerto}")
    assert r.returncode == 0
    assert time.monotonic() - inicio < 5
    assert r.stdout == ""  # nothing logged
    esperar(conector.urls_abiertas, 5, que="que se llame a xdg-open")
    assert conector.urls_abiertas() == [[f"http://localhost:{primera.puerto}/"]]
    # The first one is untouched.
    assert primera.vivo() and primera.responde()
    assert conector.leer_log().count("en marcha") == 1


def test_sin_oculto_abre_el_navegador_una_vez(conector):
    p = conector.iniciar(oculto=False)
    esperar(conector.urls_abiertas, 5, que="que se llame a xdg-open")
    time.sleep(0.8)
    assert conector.urls_abiertas() == [[f"http://localhost:{p.puerto}/"]]


def test_modo_red_muestra_el_codigo_de_acceso(conector):
    p = conector.iniciar("--red")
    codigo = conector.leer_config()["codigo"]
    mensaje = (f"Modo red: abre http://<IP de este equipo>:{p.puerto} desde otro equipo. "
               f"Código de acceso: {codigo}")
    assert re.search(LINEA_LOG + re.escape(mensaje) + "\n", conector.leer_log())
    bloque = f"\n  Código de acceso para la página de control: {codigo}\n\n"
    esperar(lambda: bloque in p.salida(), 5, que="el bloque del código en la salida")
    assert p.salida().count(mensaje) == 1
    assert p.responde()  # also reachable on loopback when listening on every interface


@pytest.mark.parametrize("servicio, arranque, con_entrada", [
    (None, True, True),
    ("", True, True),       # empty counts as unset
    ("1", True, False),     # an installed service never registers itself
    (None, False, False),   # the user turned it off
])
def test_entrada_de_arranque_segun_servicio_y_configuracion(conector, servicio, arranque,
                                                             con_entrada):
    conector.escribir_config({"arranque": arranque})
    conector.iniciar(env={"FJDX_SERVICIO": servicio})
    entrada = conector.entrada_arranque
    if not con_entrada:
        assert not entrada.exists()
        return
    texto = entrada.read_text()
    programa = os.path.realpath(binario())
    assert f'\nExec="{programa}" --oculto\n' in texto
    assert texto.startswith("[Desktop Entry]\n")
    assert "\nType=Application\n" in texto and "\nName=Conector Forjadex\n" in texto
