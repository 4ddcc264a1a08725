"""The fake workshop site (sitio_falso.py) for tests that are not written in
Python, so that every language's tests meet the same site.

    python3 -m fakes.sitio_cli '{"usuarios": {"ana@taller.example": "secreta"},
                                 "app_name": "Taller de Ana",
                                 "docs": {"ajustes": {"impresoras": [...]}},
                                 "refrescos": ["refresco-guardado"]}'

Starts the site on a free port of 127.0.0.1 with those users (all keys are
optional but "usuarios"), stores each of "docs" for the only user, makes each
of "refrescos" a working refresh token of that user (a saved session), and
writes ONE line of JSON on standard output: {"url": "http://127.0.0.1:PORT"}.
It serves until its standard input closes, then ends.
"""

from __future__ import annotations

import json
import sys

from fakes.sitio_falso import SitioFalso


def main() -> None:
    pedido = json.loads(sys.argv[1])
    opciones = {k: pedido[k] for k in ("app_name", "anon_key") if k in pedido}
    with SitioFalso(pedido["usuarios"], **opciones) as sitio:
        for id, data in pedido.get("docs", {}).items():
            sitio.sembrar(id, data)
        for token in pedido.get("refrescos", []):
            sitio.dar_refresco(token)
        print(json.dumps({"url": sitio.url}), flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main()
