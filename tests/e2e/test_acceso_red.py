"""The access code in network mode, through the real server: a web page in the
owner's own browser that rebinds its name to this computer reaches the control
port from loopback, naming a foreign Host. It must present the code, and its
guessing is braked like any other device's; the owner's own page (loopback,
naming localhost) needs no code and is never braked."""

import json

CODIGO = "004721"
DEMASIADOS = ("Demasiados códigos incorrectos desde este equipo. Espera unos minutos y vuelve "
              "a intentarlo.")


def test_una_pagina_que_se_hace_pasar_por_este_equipo_es_frenada(conector):
    conector.escribir_config({"codigo": CODIGO})
    p = conector.iniciar("--red")
    ajeno = f"rebind.example:{p.puerto}"

    def desde_la_pagina(codigo):
        estado, cab, cuerpo = p.pedir("GET", "/api/estado", host=ajeno,
                                      cabeceras={"X-FJDX": "1", "X-Codigo": codigo})
        return estado, cab, json.loads(cuerpo)

    # The owner's page needs no code: whatever it sends, it never counts as a guess.
    for i in range(12):
        assert p.api("/api/estado", cabeceras={"X-Codigo": str(i)})[0] == 200
    assert desde_la_pagina(CODIGO)[0] == 200
    for i in range(5):
        estado, _, r = desde_la_pagina(f"{i:06d}")
        assert (estado, r.get("necesitaCodigo")) == (401, True), i
    # Paused now, even for the right code.
    estado, cab, r = desde_la_pagina(CODIGO)
    assert (estado, r) == (429, {"error": DEMASIADOS})
    assert int(cab["retry-after"]) > 0
    # Meanwhile the owner's page works as before.
    estado, st = p.api("/api/estado")
    assert estado == 200 and st["red"] is True
