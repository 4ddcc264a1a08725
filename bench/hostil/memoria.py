#!/usr/bin/env python3
"""Memoria: what one hostile answer costs the program in memory.

Not a test: a measurement, run by hand. It starts the real binary in a
temporary home, signed in to a fake workshop site, with one Klipper printer
whose fake Moonraker (tests/e2e/fakes/moonraker_hostil.py) serves, one read
each and in turn, the answers below; between them it answers normally. For
every case it reports, from /proc/<pid>/status:

  reposo     VmRSS just before the case (the program reading normal answers;
             a fresh process for every case unless --mismo-proceso, so that
             memory one case keeps does not hide the next one's);
  pico       the most resident memory while the answer was read, above the
             idle figure: the larger of VmRSS sampled every 20 ms and VmHWM,
             whose peak is reset before each case (clear_refs 5);
  después    VmRSS --despues seconds (30) after the read, and its distance
             from the idle figure.

The goal: at most 32 MiB above idle while reading, and the memory back
afterwards (here: within 4 MiB of idle). Each case's answer is put where
Moonraker puts a file name, so it is read, decoded and mapped as a real
answer would be; the last column shows what the program made of it.

Cases: 1,000,000 nested objects cut at 4 MiB; a 100 MiB answer; a 4 MiB
array of empty objects [{},{},…]; a 4 MiB array of numbers; a 4 MiB text;
4 MiB of Latin-1 bytes in a text.

    python3 bench/hostil/memoria.py
    CONECTOR=/ruta/al/conector python3 bench/hostil/memoria.py --despues 30 --json

Needs Debian's python3 (/usr/bin/python3) with aiohttp. Only 127.0.0.1 is
used.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import shutil
import sys
import tempfile
import threading
import time

RAIZ = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(RAIZ / "tests" / "e2e"))

from fakes.conector import Entorno, binario, esperar  # noqa: E402
from fakes.moonraker_hostil import MIB, MoonrakerHostil, con_valor, enorme, fijo  # noqa: E402
from fakes.sitio_falso import SitioFalso  # noqa: E402

EMAIL, CLAVE = "memoria@taller.es", "memoria"
META_MIB = 32
VUELTA_MIB = 4
CUATRO_MIB = 4 * MIB - 64  # the whole answer stays under the 4 MiB the program reads


def _a_medida(abre: bytes, elemento: bytes, cierra: bytes) -> bytes:
    """A value that makes con_valor's whole answer CUATRO_MIB long."""
    hueco = CUATRO_MIB - len(con_valor(b"").trozos()[0])
    n = (hueco - len(abre) - len(cierra)) // len(elemento)
    valor = abre + elemento * n + cierra
    return valor + b" " * (hueco - len(valor))


def casos() -> list[tuple[str, object]]:
    anidado = b'{"a":' * 1_000_000 + b"1" + b"}" * 1_000_000
    return [
        ("1.000.000 objetos anidados, cortado a 4 MiB",
         fijo(con_valor(anidado).trozos()[0][:4 * MIB])),
        ("respuesta de 100 MiB", enorme(100)),
        ("[{},{},…] de 4 MiB", con_valor(_a_medida(b"[", b"{},", b"{}]"))),
        ("[0,0,…] de 4 MiB", con_valor(_a_medida(b"[", b"0,", b"0]"))),
        ("texto de 4 MiB", con_valor(_a_medida(b'"', b"A", b'"'))),
        ("Latin-1, 4 MiB en un texto", con_valor(_a_medida(b'"', b"\xf1", b'"'))),
    ]


def memoria(pid: int) -> tuple[int, int]:
    """VmRSS and VmHWM in KiB."""
    rss = hwm = 0
    with open(f"/proc/{pid}/status") as f:
        for linea in f:
            if linea.startswith("VmRSS:"):
                rss = int(linea.split()[1])
            elif linea.startswith("VmHWM:"):
                hwm = int(linea.split()[1])
    return rss, hwm


def reiniciar_pico(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class Muestreo:
    """VmRSS of a process every `paso` seconds, on a thread, until parar()."""

    def __init__(self, pid: int, paso: float = 0.02):
        self.pid, self.paso = pid, paso
        self.maximo = 0
        self._fin = threading.Event()
        self._hilo = threading.Thread(target=self._correr, daemon=True)
        self._hilo.start()

    def _correr(self) -> None:
        while not self._fin.is_set():
            try:
                self.maximo = max(self.maximo, memoria(self.pid)[0])
            except OSError:
                return
            time.sleep(self.paso)

    def parar(self) -> int:
        self._fin.set()
        self._hilo.join()
        return self.maximo


def reposo(pid: int, segundos: float = 3.0) -> int:
    """The median VmRSS over a few seconds."""
    muestras = []
    fin = time.monotonic() + segundos
    while time.monotonic() < fin:
        muestras.append(memoria(pid)[0])
        time.sleep(0.1)
    return sorted(muestras)[len(muestras) // 2]


def medir(args) -> dict:
    carpeta = pathlib.Path(tempfile.mkdtemp(prefix="memoria-"))
    entorno = Entorno(carpeta)
    sitio = SitioFalso({EMAIL: CLAVE}).iniciar()
    imp = MoonrakerHostil().iniciar()
    imp.estado, imp.progreso, imp.duracion, imp.archivo = "printing", 0.3, 600, "caja.gcode"
    sitio.sembrar("ajustes", {"impresoras": [{"id": "p1", "nombre": "Voron"}]})
    r: dict = {"binario": binario(), "casos": [], "mismo_proceso": args.mismo_proceso}
    p = None

    def vivo() -> dict:
        imps = p.api("/api/estado", limite=30)[1]["impresoras"] or []
        return (imps[0]["vivo"] or {}) if imps else {}

    def arrancar():
        """The program, signed in (the first time from the page, later by
        resuming the saved sign-in), reading normal answers for a while."""
        nonlocal p
        p = entorno.iniciar()
        if "refresh" not in entorno.leer_config():
            estado, resp = p.api("/api/entrar", {"site": sitio.url + "/", "email": EMAIL,
                                                 "clave": CLAVE}, limite=45)
            if estado != 200:
                raise SystemExit(f"no pude entrar: {estado} {resp}")
        esperar(lambda: vivo().get("estado") == "printing", 60, 0.5, "el primer estado")
        time.sleep(args.calentar)

    try:
        entorno.escribir_config({"arranque": False, "impresoras": {"p1": {
            "id": "p1", "nombre": "Voron", "tipo": "klipper", "ip": "127.0.0.1", "puerto": imp.puerto}}})
        for nombre, cuerpo in casos():
            if args.casos and not any(c in nombre for c in args.casos):
                continue
            print(f"· {nombre}…", file=sys.stderr)
            if p is None or not p.vivo() or not args.mismo_proceso:
                if p is not None:
                    p.parar()
                arrancar()
            pid = p.popen.pid
            base = reposo(pid)
            pico_fiable = reiniciar_pico(pid)
            muestreo = Muestreo(pid)
            antes = imp.servidas
            imp.cuerpo = cuerpo
            esperar(lambda: imp.servidas > antes, 30, 0.01, "la lectura del caso")
            imp.cuerpo = None  # only this read gets it
            # The read lasts at most the program's 8 s; the next one comes 10 s later.
            time.sleep(9)
            pico = muestreo.parar()
            if not p.vivo():
                r["casos"].append({"caso": nombre, "reposo_kib": base, "murio": True,
                                   "estado_salida": p.popen.returncode})
                print("  el programa terminó durante el caso", file=sys.stderr)
                continue
            hwm = memoria(pid)[1]
            if pico_fiable:
                pico = max(pico, hwm)
            v = vivo()
            mostrado = v.get("estado", "")
            if v.get("error"):
                mostrado += ": " + v["error"]
            elif v.get("archivo") and v["archivo"] != "caja.gcode":
                mostrado += f" (archivo de {len(v['archivo'])} caracteres)"
            time.sleep(max(0.0, args.despues - 9))
            despues = reposo(pid, 2.0)
            r["casos"].append({"caso": nombre, "reposo_kib": base, "pico_kib": pico,
                               "sobre_reposo_kib": pico - base, "despues_kib": despues,
                               "despues_sobre_reposo_kib": despues - base,
                               "pico_con_vmhwm": pico_fiable, "mostrado": mostrado[:160]})
        return r
    finally:
        entorno.parar_todo()
        imp.parar()
        sitio.parar()
        shutil.rmtree(carpeta, ignore_errors=True)


def imprimir(r: dict) -> None:
    mib = lambda k: f"{k / 1024:.1f}"
    print(f"programa   {r['binario']}")
    print(f"meta       pico ≤ {META_MIB} MiB sobre el reposo; después, a ≤ {VUELTA_MIB} MiB del reposo")
    print()
    print(f"{'caso':<44} {'reposo':>8} {'pico sobre':>11} {'después':>9} {'Δ':>7}  lo que mostró")
    print(f"{'':<44} {'MiB':>8} {'reposo MiB':>11} {'MiB':>9} {'MiB':>7}")
    for c in r["casos"]:
        if c.get("murio"):
            salida = c["estado_salida"]
            como = f"por la señal {-salida}" if salida < 0 else f"con el estado {salida}"
            print(f"{c['caso']:<44} {mib(c['reposo_kib']):>8}   EL PROGRAMA TERMINÓ ({como})")
            continue
        ok_pico = "✓" if c["sobre_reposo_kib"] <= META_MIB * 1024 else "✗"
        ok_vuelta = "✓" if c["despues_sobre_reposo_kib"] <= VUELTA_MIB * 1024 else "✗"
        print(f"{c['caso']:<44} {mib(c['reposo_kib']):>8} {mib(c['sobre_reposo_kib']):>9} {ok_pico} "
              f"{mib(c['despues_kib']):>9} {mib(c['despues_sobre_reposo_kib']):>6} {ok_vuelta}  "
              f"{c['mostrado'][:70]}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--despues", type=float, default=30,
                    help="segundos tras la lectura para medir si la memoria volvió")
    ap.add_argument("--calentar", type=float, default=15,
                    help="segundos de lecturas normales antes del primer caso")
    ap.add_argument("--casos", nargs="*", help="solo los casos cuyo nombre contenga estos textos")
    ap.add_argument("--mismo-proceso", action="store_true",
                    help="todos los casos en un proceso (por defecto, uno nuevo por caso, para que "
                         "la memoria que retenga un caso no esconda la del siguiente)")
    ap.add_argument("--json", action="store_true", help="resultado en JSON")
    args = ap.parse_args()
    r = medir(args)
    if args.json:
        print(json.dumps(r, indent=1, ensure_ascii=False))
    else:
        imprimir(r)


if __name__ == "__main__":
    main()
