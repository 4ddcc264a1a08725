"""A discovery lab (lab.py) for tests that are not written in Python.

    python3 -m fakes.lab_cli '{"hosts": {...}, "salidas": [puerto, ...], "control": 7731}'

Makes the lab, starts the fake printers of `hosts` (impresoras_lab.py), a
bridge to the connector's control port `control` and one bridge out for each
port of `salidas`, then writes ONE line of JSON on standard output:

  {"red": "10.x.y", "prefijo": ["ip", "netns", "exec", ...],
   "puente": <port on this machine's 127.0.0.1 leading to the control port>,
   "opciones": <FJDX_BUSQUEDA_PRUEBA for the connector>}

or {"sin_lab": "<reason>"} when no lab can be made here. It keeps the lab
until its standard input closes, then removes everything and ends.
"""

from __future__ import annotations

import json
import pathlib
import sys
import tempfile

from fakes.lab import Lab, motivo_sin_lab


def main() -> None:
    pedido = json.loads(sys.argv[1])
    motivo = motivo_sin_lab()
    if motivo:
        print(json.dumps({"sin_lab": motivo}), flush=True)
        return
    lab = Lab()
    try:
        lab.crear()
        with tempfile.TemporaryDirectory(prefix="fjdx-lab-") as d:
            if pedido.get("hosts"):
                lab.impresoras(pedido["hosts"], pathlib.Path(d) / "impresoras.log")
            for puerto in pedido.get("salidas", []):
                lab.puente_salida(puerto)
            puente = lab.puente_entrada(pedido.get("control", 7731))
            print(json.dumps({"red": lab.red, "prefijo": lab.en_conector(), "puente": puente,
                              "opciones": lab.opciones_busqueda()}), flush=True)
            sys.stdin.read()
    finally:
        lab.borrar()


if __name__ == "__main__":
    main()
