"""A site (or the proxy in front of it) that drops kept-alive connections at
any moment: here every /rest/v1/ request that arrives on a reused connection
is read and then the connection is reset, unanswered and unapplied. The
program's writes to the site are upserts, so such a write is sent once more on
a fresh connection: every change of a printer's state still reaches the site,
once in effect, and the order and the customer's record follow. Everything
on loopback."""


from fakes.conector import esperar
from fakes.sitio_falso import CLAVE_PRUEBA as CLAVE, EMAIL_PRUEBA as EMAIL


def colapsar(valores):
    """The values without consecutive repeats (a heartbeat repeats a state)."""
    return [v for i, v in enumerate(valores) if i == 0 or valores[i - 1] != v]


def test_cada_cambio_llega_aunque_el_sitio_corte_las_conexiones(conector, sitio, moonraker, ntfy):
    conector.escribir_config({"ntfy": ntfy.url})
    sitio.sembrar("ajustes", {"impresoras": [{"id": "p1", "nombre": "Voron"}]})
    sitio.sembrar("x-prod", {"imps": {"p1": {"o": "ped-9", "u": 2, "n": "caja"}}})
    sitio.sembrar("ped-9", {"estado": "fabricando", "code": "K7Q2", "cliente": "Bea",
                            "piezas": [{"n": "caja", "t": 2, "h": 1}]})
    sitio.reiniciar_reusadas = True
    p = conector.iniciar()
    assert p.api("/api/entrar", {"site": sitio.url, "email": EMAIL, "clave": CLAVE},
                 limite=45) == (200, {"ok": True})

    moonraker.estado, moonraker.progreso, moonraker.duracion = "printing", 0.25, 600
    assert p.api("/api/impresora", {"id": "p1", "tipo": "klipper", "ip": "127.0.0.1",
                                    "puerto": moonraker.puerto}, limite=40) == (200, {"ok": True})
    # Each change is made once the site holds the one before it.
    for klipper, estado in [(None, "printing"), ("paused", "paused"), ("printing", "printing"),
                            ("complete", "finish")]:
        if klipper:
            moonraker.estado = klipper
        if klipper == "complete":
            moonraker.progreso = 1.0
        esperar(lambda: (sitio.doc("e-p1") or {}).get("estado") == estado, 30,
                que=f"el estado {estado} en el sitio")
    esperar(lambda: (sitio.doc("ped-9") or {}).get("impresion", {}).get("pct") == 100, 15,
            que="el pedido terminado")
    esperar(lambda: len(ntfy.mensajes) == 2, 15, que="los dos avisos")

    escrituras = [q for q in sitio.peticiones("/rest/v1/docs", "POST") if q.json["id"] == "e-p1"]
    cortadas = [q for q in escrituras if q.reiniciada]
    aplicadas = [q for q in escrituras if not q.reiniciada]
    assert cortadas, "the site never cut a status upload: the test proves nothing"
    # Every cut upload went out again, whole, and was stored.
    for q in cortadas:
        assert any(a.cuerpo == q.cuerpo and a.hora >= q.hora for a in aplicadas), q.json
    # The site saw every change, in order, each once.
    assert colapsar([q.json["data"]["estado"] for q in aplicadas]) == \
        ["printing", "paused", "printing", "finish"]
    # The order's update and the customer's record went through the cuts too.
    assert sitio.seguimiento()
    assert any(q.reiniciada for q in sitio.peticiones("/rest/v1/", "POST") if q.json["id"] != "e-p1")
    assert [m["json"]["title"] for m in ntfy.mensajes] == ["⏸ Voron está en pausa", "✅ Voron ha terminado"]
    assert p.vivo()
