"""The workshop account from end to end: sign in from the control API, set up
a Klipper printer, watch its status reach the site, its order and customer
record kept up to date and its finished print reach the phone; sign out;
resume the sign-in at the next start. Against a fake site, a fake Moonraker
and a fake ntfy, all on loopback."""

import base64
import hashlib
import json

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

from fakes.conector import esperar, puerto_cerrado
from fakes.certificados import crear_certificados
from fakes.sitio_falso import CLAVE_PRUEBA as CLAVE, EMAIL_PRUEBA as EMAIL, SitioFalso


def descifrar(codigo: str, fila: dict) -> dict:
    """What the site's tracking page does with a row, written independently."""
    ident = hashlib.sha256(("trk5q-nx:" + codigo).encode()).digest()[:12].hex()
    assert fila["id"] == ident
    kdf = PBKDF2HMAC(hashes.SHA256(), 32, ("trk5q-mzwv:" + ident).encode(), 60000)
    clave = kdf.derive(codigo.encode())
    claro = AESGCM(clave).decrypt(base64.b64decode(fila["iv"]), base64.b64decode(fila["ct"]), None)
    return json.loads(claro)


def entrar(p, sitio, email=EMAIL, clave=CLAVE):
    return p.api("/api/entrar", {"site": sitio.url + "/", "email": email, "clave": clave}, limite=45)


def test_de_la_impresora_al_sitio_y_al_movil(conector, sitio, moonraker, ntfy):
    conector.escribir_config({"ntfy": ntfy.url + "//"})
    sitio.sembrar("ajustes", {"impresoras": [{"id": "p1", "nombre": "Voron"}, {"nombre": "sin id"}]})
    sitio.sembrar("x-prod", {"imps": {"p1": {"o": "ped-9", "u": 2, "n": "caja"}}})
    sitio.sembrar("ped-9", {"estado": "fabricando", "code": "K7Q2", "cliente": "Bea",
                            "piezas": [{"n": "caja", "t": 2, "h": 1}], "otra": [1, 2]})
    p = conector.iniciar()

    assert entrar(p, sitio, clave="mala") == (400, {"error": "Email o contraseña incorrectos"})
    assert entrar(p, sitio) == (200, {"ok": True})
    cfg = conector.leer_config()
    assert cfg["email"] == EMAIL and cfg["refresh"] == sitio.refresco_vigente()
    assert cfg["site"] == sitio.url
    _, st = p.api("/api/estado")
    assert st["conectado"] is True and st["sesion"] is True
    assert st["email"] == EMAIL and st["app"] == "Taller Falso"
    assert st["estado"] == "Conectado. Configura al menos una impresora."
    assert [i["nombre"] for i in st["impresoras"]] == ["Voron"]
    assert st["impresoras"][0]["tipo"] == "no"

    moonraker.estado, moonraker.progreso, moonraker.duracion = "printing", 0.25, 600
    moonraker.archivo = "caja.gcode"
    r = p.api("/api/impresora", {"id": "p1", "tipo": "klipper", "ip": "127.0.0.1",
                                 "puerto": moonraker.puerto}, limite=40)
    assert r == (200, {"ok": True})
    doc = esperar(lambda: sitio.doc("e-p1"), 20, que="el documento de estado")
    assert doc["estado"] == "printing" and doc["pct"] == 25 and doc["tipo"] == "klipper"
    assert set(doc) == {"estado", "pct", "restante", "archivo", "error", "capa", "capas",
                        "tBoquilla", "tCama", "tipo", "actualizado"}
    assert doc["actualizado"].endswith("Z")
    _, st = p.api("/api/estado")
    assert st["estado"] == "Vigilando 1 impresora"
    assert st["impresoras"][0]["vivo"]["estado"] == "printing"

    # The order being printed gets its progress; the customer's record is sealed.
    pedido = esperar(lambda: (sitio.doc("ped-9") or {}).get("impresion") and sitio.doc("ped-9"), 10,
                     que="el pedido actualizado")
    assert pedido["otra"] == [1, 2] and pedido["impresion"]["pieza"] == "2 × caja"
    assert pedido["impresion"]["impNombre"] == "Voron" and pedido["impresion"]["real"] is True
    filas = esperar(lambda: sitio.seguimiento(), 10, que="el registro de seguimiento")
    registro = descifrar("K7Q2", next(iter(filas.values())))
    assert registro["cliente"] == "Bea" and registro["pct"] == 50
    assert "code" not in registro and registro["impresion"]["pieza"] == "2 × caja"

    # The print ends: the phone is told, once.
    moonraker.estado, moonraker.progreso = "complete", 1.0
    esperar(lambda: ntfy.mensajes, 25, que="el aviso al móvil")
    m = ntfy.mensajes[0]
    assert m["tipo"] == "application/json"
    assert list(m["json"]) == sorted(m["json"])
    assert m["json"] == {"click": sitio.url + "/app.html#prod",
                         "message": "2 × caja. Retírala y márcala como terminada en «Hoy».",
                         "priority": 4, "tags": ["printer"], "title": "✅ Voron ha terminado",
                         "topic": cfg["tema"]}
    assert ntfy.rutas_pedidas == ["/"]
    assert sitio.doc("ped-9")["impresion"]["pct"] == 100
    _, st = p.api("/api/estado")
    assert "✅ Voron ha terminado" in "\n".join(st["logs"])

    # Sign out: the account is forgotten, the printer settings stay.
    assert p.api("/api/salir", {}) == (200, {"ok": True})
    _, st = p.api("/api/estado")
    assert (st["conectado"], st["sesion"], st["email"], st["estado"], st["impresoras"]) == \
        (False, False, "", "", None)
    cfg = conector.leer_config()
    assert "refresh" not in cfg and "email" not in cfg and cfg["impresoras"]["p1"]["tipo"] == "klipper"


def test_cada_tipo_que_ofrece_la_pagina_se_guarda_y_arranca(conector, sitio):
    """Every type in the state's list (the page's choices) is one the program
    takes: saved with its form's fields, it is watched under its own type, and
    it comes back the same from the settings file at the next start."""
    p = conector.iniciar()
    _, st = p.api("/api/estado")
    _, fams = p.api("/api/familias")
    campos = {f["id"]: [c["clave"] for c in f["campos"]] for f in fams["familias"]}
    tipos = [t["id"] for t in st["tipos"]]
    assert tipos and set(tipos) <= set(campos), (tipos, list(campos))
    sitio.sembrar("ajustes", {"impresoras": [{"id": f"p-{t}", "nombre": t} for t in tipos]})
    assert entrar(p, sitio) == (200, {"ok": True})
    with puerto_cerrado() as cerrado:
        # Upper case: a serial number is kept in upper case.
        fijos = {"ip": "127.0.0.1", "puerto": cerrado}
        pedidos = {t: {k: fijos.get(k, f"{k}-{t}".upper()) for k in campos[t]} for t in tipos}
        for t, valores in pedidos.items():
            assert p.api("/api/impresora", {"id": f"p-{t}", "tipo": t, **valores},
                         limite=40) == (200, {"ok": True}), t
        _, st = p.api("/api/estado")
        assert st["estado"] == f"Vigilando {len(tipos)} impresoras", st["estado"]
        assert {i["id"]: i["tipo"] for i in st["impresoras"]} == {f"p-{t}": t for t in tipos}
        assert "desconocido" not in "\n".join(st["logs"])
        p.parar()
        p = conector.iniciar()
        guardadas = conector.leer_config()["impresoras"]
    for t, valores in pedidos.items():
        assert {k: guardadas[f"p-{t}"].get(k) for k in ["tipo", *valores]} == {"tipo": t, **valores}, t


def test_la_sesion_guardada_se_reanuda_al_arrancar(conector, sitio):
    sitio.sembrar("ajustes", {"impresoras": [{"id": "p1", "nombre": "Voron"}]})
    p = conector.iniciar()
    assert entrar(p, sitio) == (200, {"ok": True})
    p.parar()
    antes = conector.leer_config()["refresh"]

    p = conector.iniciar()
    # "conectado" turns true once the session is back, a moment before the
    # workshop's printers are read and the status line says what comes next.
    _, st = esperar(lambda: (lambda r: r[1]["conectado"] and r[1]["estado"] and r)(
        p.api("/api/estado")), 20, que="la sesión reanudada")
    assert st["estado"] == "Conectado. Configura al menos una impresora."
    # The rotated refresh token is on disk at once.
    assert conector.leer_config()["refresh"] == sitio.refresco_vigente() != antes


def test_un_refresco_rechazado_olvida_la_sesion(conector, sitio):
    p = conector.iniciar()
    assert entrar(p, sitio) == (200, {"ok": True})
    p.parar()
    sitio.revocar_refrescos()
    p = conector.iniciar()
    _, st = esperar(lambda: (lambda r: r[1]["estado"] and r)(p.api("/api/estado")), 20,
                    que="el estado tras el refresco rechazado")
    assert st["estado"] == "la sesión ha caducado: vuelve a entrar con tu email y contraseña"
    assert st["conectado"] is False and st["sesion"] is False
    assert "refresh" not in conector.leer_config()


def test_sitio_caido_no_pierde_la_sesion(conector, sitio):
    p = conector.iniciar()
    assert entrar(p, sitio) == (200, {"ok": True})
    p.parar()
    sitio.fallar("/config.js", 500, "<html>caído</html>", tipo="text/html", veces=None)
    p = conector.iniciar()
    _, st = esperar(lambda: (lambda r: r[1]["estado"] and r)(p.api("/api/estado")), 20,
                    que="el estado con el sitio caído")
    assert st["estado"] == f"Sin conexión con tu web: no encuentro tu web en {sitio.url} (HTTP 500)"
    assert conector.leer_config()["refresh"]  # kept: the watch loop retries
    assert p.api("/api/recargar", {})[0] == 400


def test_aviso_de_prueba(conector, ntfy):
    conector.escribir_config({"ntfy": ntfy.url, "site": "https://mi.taller/", "tema": "kelmora-abc"})
    p = conector.iniciar()
    assert p.api("/api/aviso-prueba", {}) == (200, {"ok": True})
    assert ntfy.mensajes[0]["json"] == {
        "click": "https://mi.taller/app.html#prod",
        "message": "¡Funciona! Aquí te avisaré cuando una impresora termine, falle o se pause.",
        "priority": 3, "tags": ["printer"], "title": "Conector Forjadex", "topic": "kelmora-abc"}
    ntfy.estado = 400
    assert p.api("/api/aviso-prueba", {}) == (400, {"error": "HTTP 400"})


def test_https_verifica_el_certificado(conector, tmp_path):
    ca, cert, key = crear_certificados(str(tmp_path))
    with SitioFalso({EMAIL: CLAVE}, cert=cert, key=key) as sitio:
        p = conector.iniciar()
        estado, r = entrar(p, sitio)
        assert estado == 400
        assert r["error"].startswith(f"No encuentro tu web en {sitio.url} (")
        assert "certificate verify failed" in r["error"]
        p.parar()
        p = conector.iniciar(env={"SSL_CERT_FILE": ca})
        assert entrar(p, sitio) == (200, {"ok": True})
