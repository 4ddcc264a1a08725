#!/usr/bin/python3
"""Benchmark (not a test): the network search of the real program in a
discovery lab (tests/e2e/fakes/lab.py), measured from outside.

    bench/busqueda/busqueda_lab.py [--conector build/conector] [--veces 3]

Two searches, each run --veces times in a fresh lab:
  vacia  the connector's /24 holds no one but the lab's own end (.20);
  lab    the full lab of the end-to-end test (every family, plus a web
         server, a silent listener and bad SSDP/SDCP datagrams).
For each: the time from "/api/buscar" to "buscando" false, the number of
printers found, and the program's peak threads and peak resident memory
during the search (/proc/<pid>/status sampled every 20 ms; VmHWM for the
peak, which covers the whole life of the process).

Needs root (network namespaces). Nothing leaves the lab.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time

RAIZ = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(RAIZ / "tests" / "e2e"))

from fakes.conector import Entorno, esperar  # noqa: E402
from fakes.lab import Lab, motivo_sin_lab  # noqa: E402

HOSTS = {"klipper": 21, "k1": 22, "prusa": 23, "octoprint": 24, "creality": 25, "silencio": 26,
         "creality_muda": 27, "bambu": 28, "elegoo": 29, "flashforge": 30, "web": 31}


def estado_proc(pid: int) -> dict:
    d = {}
    for l in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        k, _, v = l.partition(":")
        if k in ("Threads", "VmRSS", "VmHWM"):
            d[k] = int(v.split()[0])
    return d


def una(conector: str, hosts: dict | None) -> dict:
    lab = Lab()
    with tempfile.TemporaryDirectory(prefix="fjdx-bench-") as d:
        entorno = Entorno(pathlib.Path(d))
        try:
            lab.crear()
            if hosts:
                lab.impresoras(hosts, pathlib.Path(d) / "impresoras.log")
            os.environ["CONECTOR"] = conector
            entorno.envoltorio = lab.en_conector()
            entorno.variables["FJDX_BUSQUEDA_PRUEBA"] = json.dumps(lab.opciones_busqueda())
            puente = lab.puente_entrada(7731)
            p = entorno.lanzar("--oculto", "--puerto=7731", puerto=puente)
            esperar(p.responde, 15, que="que la página de control conteste")
            time.sleep(0.5)
            antes = estado_proc(p.popen.pid)
            hilos = antes["Threads"]
            rss = antes["VmRSS"]
            inicio = time.monotonic()
            assert p.api("/api/buscar", {}) == (200, {"ok": True})
            fin = None
            while fin is None:
                e = estado_proc(p.popen.pid)
                hilos = max(hilos, e["Threads"])
                rss = max(rss, e["VmRSS"])
                if time.monotonic() - inicio > 0.1:
                    _, st = p.api("/api/estado")
                    if not st["buscando"]:
                        fin = time.monotonic()
                        encontradas = st["encontradas"]
                time.sleep(0.02)
            despues = estado_proc(p.popen.pid)
            return {"segundos": round(fin - inicio, 2), "encontradas": len(encontradas),
                    "hilos_antes": antes["Threads"], "hilos_pico": hilos,
                    "rss_antes_kib": antes["VmRSS"], "rss_pico_kib": rss, "vmhwm_kib": despues["VmHWM"]}
        finally:
            entorno.parar_todo()
            lab.borrar()


def main() -> None:
    a = argparse.ArgumentParser()
    a.add_argument("--conector", default=str(RAIZ / "build" / "conector"))
    a.add_argument("--veces", type=int, default=3)
    args = a.parse_args()
    motivo = motivo_sin_lab()
    if motivo:
        sys.exit(motivo)
    for nombre, hosts in (("vacia", None), ("lab", HOSTS)):
        rs = [una(args.conector, hosts) for _ in range(args.veces)]
        for r in rs:
            print(nombre, json.dumps(r), flush=True)
        s = [r["segundos"] for r in rs]
        print(f"{nombre}: mediana {statistics.median(s):.2f} s (mín {min(s):.2f}, máx {max(s):.2f}); "
              f"encontradas {rs[0]['encontradas']}; hilos pico {max(r['hilos_pico'] for r in rs)}; "
              f"RSS pico {max(r['rss_pico_kib'] for r in rs) / 1024:.1f} MiB", flush=True)


if __name__ == "__main__":
    main()
