"""conector.json through the real program: created private and complete,
read field by field over the defaults, rewritten whole at every start, and
kept aside when it cannot be read at all."""

import re
import stat

import pytest

TEMA = re.compile(r"kelmora-[0-9a-f]{12}")
CODIGO = re.compile(r"[0-9]{6}")


def test_primer_arranque_crea_la_configuracion(conector):
    conector.iniciar()
    ruta = conector.archivo_config
    assert stat.S_IMODE(ruta.stat().st_mode) == 0o600
    assert stat.S_IMODE(conector.carpeta.stat().st_mode) == 0o700
    cfg = conector.leer_config()
    assert list(cfg) == ["site", "impresoras", "tema", "arranque", "codigo"]
    assert cfg["site"].startswith("https://")
    assert cfg["impresoras"] == {} and cfg["arranque"] is True
    assert TEMA.fullmatch(cfg["tema"]) and CODIGO.fullmatch(cfg["codigo"])
    assert ruta.read_text().startswith('{\n "site": ')  # one blank per level
    assert not (conector.carpeta / "conector.json.tmp").exists()


@pytest.mark.parametrize("archivo, esperado", [
    pytest.param(
        {"site": "https://taller.example"},
        {"site": "https://taller.example", "impresoras": {}, "arranque": True},
        id="solo-site"),
    pytest.param(
        {"site": "https://taller.example", "arranque": "no", "email": 7, "tema": "mi-tema",
         "codigo": "004721", "desconocida": [1],
         "impresoras": {"p1": {"nombre": "Voron", "tipo": "klipper", "ip": "127.0.0.1",
                               "puerto": "80", "usuario": "ana"}}},
        {"site": "https://taller.example", "tema": "mi-tema", "codigo": "004721",
         "arranque": True,
         "impresoras": {"p1": {"id": "", "nombre": "Voron", "tipo": "klipper",
                               "ip": "127.0.0.1", "usuario": "ana"}}},
        id="tipos-erroneos-campo-a-campo"),
    pytest.param(
        {"arranque": False, "tema": "", "codigo": "", "impresoras": None},
        {"arranque": False, "impresoras": {}},
        id="vacios-se-generan"),
])
def test_configuracion_se_completa_y_se_reescribe(conector, archivo, esperado):
    conector.escribir_config(archivo)
    conector.iniciar()
    cfg = conector.leer_config()
    for clave, valor in esperado.items():
        assert cfg[clave] == valor, clave
    if "tema" not in esperado:
        assert TEMA.fullmatch(cfg["tema"])
    assert CODIGO.fullmatch(cfg["codigo"])
    assert "desconocida" not in cfg and "email" not in cfg
    assert list(cfg)[0] == "site"


def test_json_invalido_vuelve_a_los_valores_por_defecto_y_se_guarda_aparte(conector):
    roto = b'{"site": "https://taller.example", "refresh": "secreto",\n'
    conector.escribir_config(roto)
    conector.iniciar()
    cfg = conector.leer_config()
    assert cfg["site"] != "https://taller.example" and "refresh" not in cfg
    copia = conector.carpeta / "conector.json.danado"
    assert copia.read_bytes() == roto
    assert stat.S_IMODE(copia.stat().st_mode) == 0o600


def test_tema_y_codigo_se_conservan_entre_arranques(conector):
    primero = conector.iniciar()
    antes = conector.leer_config()
    primero.parar()
    conector.iniciar()
    despues = conector.leer_config()
    assert (despues["tema"], despues["codigo"]) == (antes["tema"], antes["codigo"])
