#!/usr/bin/env python3
"""Soak: the program for an hour under a farm where half the printers
misbehave, a different half every few minutes.

Not a test: a measurement, run by hand. The farm of bench/granja/granja.py
(its fakes' process, site, ntfy and job simulation are imported from there,
not copied) with N Klipper printers, the site and ntfy over HTTPS with a
throw-away authority, as `granja.py --https`. Each printer's Moonraker
(tests/e2e/fakes/moonraker_hostil.py) sits behind a door of its own
(tests/e2e/fakes/puerta.py). Every --rotacion minutes a new random half of
the printers is made to fail, the faults of the end-to-end fault matrix in
turn: refused connections, SYNs dropped, accepted and never answered, the
answer trickled a byte at a time, cut in the middle, 100 MiB, endless,
nested 100,000 levels deep, an HTML page, a Latin-1 file name; the other
half answers normally again.

Every 30 s it samples the program: VmRSS, VmHWM, threads and open
descriptors (/proc/<pid>), whether it is alive, and the longest text in its
page state (/api/estado). At every rotation the farm checks what the
program told the site about the half that just had its turn: printers whose
fault ended should be back (status document not "offline"), printers that
failed should have been reported offline. The report gives the memory
curve (start, minute 10, minute 30, end), the growth after the first ten
minutes, descriptors min/max, and those counts.

Results go to --salida (default /tmp/soak): muestras.csv (one line per
sample, written as it goes), informe.json and informe.txt.

    python3 bench/soak/soak.py --minutos 60
    python3 bench/soak/soak.py --minutos 3 --salida /tmp/soak-prueba
    CONECTOR=/ruta/al/conector python3 bench/soak/soak.py --impresoras 200 --rotacion 3

Needs Debian's python3 (/usr/bin/python3) with aiohttp, websockets and
cryptography. Only 127.0.0.1 is used.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import pathlib
import random
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

RAIZ = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(RAIZ / "tests" / "e2e"))
sys.path.insert(0, str(RAIZ / "bench" / "granja"))

import granja  # noqa: E402

# The printer faults of the fault matrix (tests/e2e/test_fallos.py): the door's
# modes, then the hostile bodies.
FALLAS_PUERTA = {"rechaza": "rechaza", "apagada": "sorda", "medio_abierta": "muda", "goteo": "goteo"}
FALLAS_CUERPO = ("cortada", "enorme", "sin_fin", "anidada", "html", "latin1")
FALLAS = list(FALLAS_PUERTA) + list(FALLAS_CUERPO)


def cuerpos() -> dict:
    from fakes.moonraker_hostil import anidada, con_valor, cortada, enorme, html, sin_fin
    return {"cortada": cortada(), "enorme": enorme(100), "sin_fin": sin_fin(), "anidada": anidada(100_000),
            "html": html(), "latin1": con_valor(b'"pieza_\xf1.gcode"')}


# =====================================================================
# The fakes' process
# =====================================================================

class GranjaHostil(granja.Granja):
    """granja's farm, every Klipper printer behind a door, and the rotation
    of faults."""

    def __init__(self, args):
        super().__init__(args)
        self.cuerpos = cuerpos()
        self.rnd_fallas = random.Random(args.semilla + 1)
        self.asignacion: dict[str, str | None] = {}  # printer id -> fault now (None: healthy)
        self.previa: dict[str, str | None] = {}
        self.rotaciones = 0
        self.cuentas = {"debian_volver": 0, "volvieron": 0, "debian_avisar": 0, "avisaron": 0}
        self.no_volvieron: list[str] = []
        self.texto_mas_largo = 0

    async def _crear_klipper(self, imp):
        from fakes.moonraker_hostil import MoonrakerHostil
        from fakes.puerta import Puerta
        await self._servir_falso_http(imp, MoonrakerHostil())
        imp.puerta = Puerta(imp.puerto, paso=0.5)
        await imp.puerta.arrancar()
        imp.puerto = imp.puerta.puerto
        self._base(imp)

    async def arrancar(self) -> dict:
        datos = await super().arrancar()
        for imp in self.impresoras:
            self.asignacion[imp.id] = None
        self._tareas.append(asyncio.create_task(self._rotar()))
        return datos

    async def _rotar(self) -> None:
        """The first turn starts at once; each later one after --rotacion
        minutes, once the ending turn has been looked at."""
        while True:
            self._revisar()
            klipper = [i for i in self.impresoras if i.familia == "klipper"]
            malas = self.rnd_fallas.sample(klipper, len(klipper) // 2)
            self.previa = dict(self.asignacion)
            self.asignacion = {i.id: None for i in self.impresoras}
            fallas = self.args.fallas
            for k, imp in enumerate(malas):
                self.asignacion[imp.id] = fallas[(k + self.rotaciones) % len(fallas)]
            for imp in klipper:
                falla = self.asignacion[imp.id]
                imp.falso.cuerpo = self.cuerpos.get(falla)
                await imp.puerta.cambiar(FALLAS_PUERTA.get(falla, "abierta"))
            self.rotaciones += 1
            await asyncio.sleep(self.args.rotacion * 60)

    def _revisar(self) -> None:
        """At the end of a turn: did the printers whose fault ended come
        back, and were the failing ones reported offline?"""
        docs = self.sitio.docs(granja.EMAIL)
        for imp in self.impresoras:
            d = docs.get("e-" + imp.id) or {}
            ahora, antes = self.asignacion.get(imp.id), self.previa.get(imp.id)
            if ahora is None and antes is not None:
                self.cuentas["debian_volver"] += 1
                if d.get("estado") not in (None, "offline"):
                    self.cuentas["volvieron"] += 1
                elif len(self.no_volvieron) < 10:
                    self.no_volvieron.append(f"{imp.id} ({antes}): {str(d.get('error'))[:100]}")
            if ahora is not None and ahora != "latin1":
                self.cuentas["debian_avisar"] += 1
                if d.get("estado") == "offline":
                    self.cuentas["avisaron"] += 1

    def informe(self) -> dict:
        r = super().informe()
        for d in self.sitio.docs(granja.EMAIL).values():
            if isinstance(d, dict):
                for v in d.values():
                    if isinstance(v, str):
                        self.texto_mas_largo = max(self.texto_mas_largo, len(v))
        r["soak"] = {"rotaciones": self.rotaciones, **self.cuentas, "no_volvieron": self.no_volvieron,
                     "fallando": sum(1 for f in self.asignacion.values() if f),
                     "texto_mas_largo_sitio": self.texto_mas_largo}
        return r


async def servir_falsos(args) -> None:
    """As granja's: one JSON line with the farm, then one JSON line per
    "informe" line read, until the end of the input."""
    g = GranjaHostil(args)
    print(json.dumps(await g.arrancar()), flush=True)
    loop = asyncio.get_running_loop()
    lector = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(lector), sys.stdin)
    while linea := await lector.readline():
        if linea.strip() == b"informe":
            print(json.dumps(g.informe()), flush=True)
    shutil.rmtree(g._carpeta_tls, ignore_errors=True)


class Falsos(granja.Falsos):
    """granja's driver of the fakes' process, starting this file's farm."""

    def __init__(self, args):
        orden = [sys.executable, str(pathlib.Path(__file__).resolve()), "--servir-falsos",
                 "--impresoras", str(args.impresoras), "--semilla", str(args.semilla),
                 "--rotacion", str(args.rotacion), "--pedidos", str(args.pedidos),
                 "--duracion", str(args.duracion), "--fallas", ",".join(args.fallas)]
        self.proceso = subprocess.Popen(orden, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        linea = self.proceso.stdout.readline()
        if not linea:
            raise SystemExit("los falsos no arrancaron")
        self.datos = json.loads(linea)


# =====================================================================
# The measuring side
# =====================================================================

def texto_mas_largo(st: dict) -> int:
    textos = [st.get("estado") or ""] + list(st.get("logs") or [])
    for imp in st.get("impresoras") or []:
        textos += [v for v in (imp.get("vivo") or {}).values() if isinstance(v, str)]
    return max(len(t) for t in textos)


def tramo(muestras: list[dict], desde: float, hasta: float) -> tuple[int, float, int] | None:
    """VmRSS (KiB) of the samples in [desde, hasta): least, median, most."""
    x = sorted(m["rss_kib"] for m in muestras if desde <= m["min"] < hasta)
    if not x:
        return None
    mitad = len(x) // 2
    return x[0], (x[mitad] if len(x) % 2 else (x[mitad - 1] + x[mitad]) / 2), x[-1]


def en_minuto(muestras: list[dict], minuto: float) -> dict | None:
    """The first sample at or after `minuto`, if the run got that far."""
    for m in muestras:
        if m["min"] >= minuto:
            return m
    return None


def medir(args) -> dict:
    from fakes.conector import Entorno, binario, esperar

    salida = pathlib.Path(args.salida)
    salida.mkdir(parents=True, exist_ok=True)
    blando, duro = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(blando, min(duro, 65536)), duro))
    carpeta = pathlib.Path(tempfile.mkdtemp(prefix="soak-"))
    falsos = Falsos(args)
    entorno = Entorno(carpeta)
    r: dict = {"binario": binario(), "impresoras": args.impresoras, "minutos": args.minutos,
               "rotacion_min": args.rotacion, "fallas": args.fallas, "inicio": time.strftime("%Y-%m-%d %H:%M:%S")}
    muestras: list[dict] = []
    csv = open(salida / "muestras.csv", "w")
    csv.write("min,rss_kib,hwm_kib,hilos,fds,texto_mas_largo,fallando,rotaciones\n")
    try:
        d = falsos.datos
        entorno.variables["SSL_CERT_FILE"] = d["ca"]
        entorno.escribir_config({"ntfy": d["ntfy"], "arranque": False,
                                 "impresoras": {i["id"]: i for i in d["impresoras"]}})
        p = entorno.iniciar()
        pid = p.popen.pid
        estado, resp = p.api("/api/entrar", {"site": d["sitio"] + "/", "email": d["email"],
                                             "clave": d["clave"]}, limite=60)
        if estado != 200:
            raise SystemExit(f"no pude entrar: {estado} {resp}")
        r["estado_programa"] = p.api("/api/estado")[1]["estado"]
        print(f"· {r['estado_programa']}; esperando el primer estado de cada impresora…", file=sys.stderr)
        m = re.match(r"Vigilando (\d+) impresora", r["estado_programa"])
        en_marcha = int(m.group(1)) if m else 0
        try:
            esperar(lambda: not p.vivo() or falsos.informe()["con_documento"] >= en_marcha, 180, paso=2,
                    que="un documento de estado por impresora")
        except AssertionError as e:
            print(f"· aviso: {e}", file=sys.stderr)

        t0 = time.monotonic()
        print(f"· {args.minutos} min, una muestra cada {args.muestreo:g} s…", file=sys.stderr)
        while True:
            minuto = (time.monotonic() - t0) / 60
            if not p.vivo():
                r["murio"] = {"min": round(minuto, 2), "estado_salida": p.popen.returncode,
                              "errores": p.errores()[-3000:]}
                print(f"· el programa terminó en el minuto {minuto:.1f}", file=sys.stderr)
                break
            s = granja.leer_status(pid)
            inf = falsos.informe()["soak"]
            try:
                largo = texto_mas_largo(p.api("/api/estado", limite=30)[1])
            except OSError:
                largo = -1
            muestra = {"min": round(minuto, 2), "rss_kib": s["rss"], "hwm_kib": s["hwm"], "hilos": s["hilos"],
                       "fds": granja.fds(pid), "texto_mas_largo": largo, "fallando": inf["fallando"],
                       "rotaciones": inf["rotaciones"]}
            muestras.append(muestra)
            csv.write(",".join(str(muestra[k]) for k in ("min", "rss_kib", "hwm_kib", "hilos", "fds",
                                                        "texto_mas_largo", "fallando", "rotaciones")) + "\n")
            csv.flush()
            if minuto >= args.minutos:
                break
            time.sleep(max(0.0, args.muestreo - ((time.monotonic() - t0) % args.muestreo)))

        final = falsos.informe()
        r["muestras"] = muestras
        r["vivo_al_final"] = p.vivo()
        r["granja"] = final["soak"]
        r["estados_finales"] = final["estados"]
        r["red"] = final["red"]
        return r
    finally:
        csv.close()
        entorno.parar_todo()
        falsos.parar()
        shutil.rmtree(carpeta, ignore_errors=True)


def resumen(r: dict) -> str:
    mib = lambda k: f"{k / 1024:.1f} MiB"
    ms = r.get("muestras") or []
    lineas = [f"programa        {r['binario']}",
              f"impresoras      {r['impresoras']} Klipper, la mitad fallando en cada turno de "
              f"{r['rotacion_min']:g} min ({', '.join(r['fallas'])})",
              f"duración        {ms[-1]['min'] if ms else 0:.1f} de {r['minutos']:g} min, desde {r['inicio']}"]
    if "murio" in r:
        lineas.append(f"EL PROGRAMA TERMINÓ en el minuto {r['murio']['min']} "
                      f"(estado {r['murio']['estado_salida']})")
    if ms:
        puntos = [("inicio", ms[0]), ("minuto 10", en_minuto(ms, 10)), ("minuto 30", en_minuto(ms, 30)),
                  ("final", ms[-1])]
        lineas.append("VmRSS           " + "; ".join(
            f"{n} {mib(m['rss_kib'])}" if m else f"{n} —" for n, m in puntos))
        m10 = en_minuto(ms, 10)
        if m10 and m10 is not ms[-1]:
            crece = ms[-1]["rss_kib"] - m10["rss_kib"]
            horas = (ms[-1]["min"] - m10["min"]) / 60
            lineas.append(f"crecimiento     {crece / 1024:+.1f} MiB del minuto 10 al final "
                          f"({crece / 1024 / horas:+.1f} MiB/h), de muestra a muestra")
        else:
            lineas.append("crecimiento     — (la medida no pasó del minuto 10)")
        # One sample catches whatever hostile answers were being read at that
        # moment; the floor and the median of a stretch say more about growth.
        fin = ms[-1]["min"]
        tramos = [t for t in ((0, 10), (10, 30), (30, fin + 1)) if tramo(ms, *t)]
        lineas.append("por tramos      " + "; ".join(
            "{}–{} min: mín {:.1f}, mediana {:.1f}, máx {:.1f} MiB".format(
                a, round(min(b, fin)), *(k / 1024 for k in tramo(ms, a, b))) for a, b in tramos))
        primero, ultimo = tramo(ms, 10, 20), tramo(ms, max(10, fin - 10), fin + 1)
        if primero and fin >= 30:
            lineas.append(f"crecimiento     del tramo 10–20 min a los últimos 10 min: suelo "
                          f"{(ultimo[0] - primero[0]) / 1024:+.1f} MiB, mediana "
                          f"{(ultimo[1] - primero[1]) / 1024:+.1f} MiB")
        lineas.append(f"VmHWM           {mib(ms[-1]['hwm_kib'])} (pico desde el arranque)")
        lineas.append(f"descriptores    mín {min(m['fds'] for m in ms)}, máx {max(m['fds'] for m in ms)}")
        lineas.append(f"hilos           {min(m['hilos'] for m in ms)}–{max(m['hilos'] for m in ms)}")
        lineas.append(f"texto más largo {max(m['texto_mas_largo'] for m in ms)} caracteres en la página; "
                      f"{r.get('granja', {}).get('texto_mas_largo_sitio', '—')} en el sitio")
    g = r.get("granja")
    if g:
        lineas.append(f"turnos          {g['rotaciones']} rotaciones; volvieron solas "
                      f"{g['volvieron']}/{g['debian_volver']}; avisadas sin conexión "
                      f"{g['avisaron']}/{g['debian_avisar']}")
        if g["no_volvieron"]:
            lineas.append("  no volvieron: " + "; ".join(g["no_volvieron"][:5]))
    lineas.append(f"vivo al final   {'sí' if r.get('vivo_al_final') else 'NO'}")
    return "\n".join(lineas)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutos", type=float, default=60)
    ap.add_argument("--impresoras", type=int, default=200)
    ap.add_argument("--rotacion", type=float, default=3, help="minutos de cada turno de fallos")
    ap.add_argument("--muestreo", type=float, default=30, help="segundos entre muestras")
    ap.add_argument("--pedidos", type=float, default=0.25,
                    help="parte de las impresoras ligada a un pedido en fabricación")
    ap.add_argument("--duracion", type=float, default=8, help="minutos medios de una impresión")
    ap.add_argument("--semilla", type=int, default=1)
    ap.add_argument("--fallas", default=",".join(FALLAS),
                    help="los fallos que se turnan, separados por comas (por defecto todos)")
    ap.add_argument("--salida", default="/tmp/soak", help="carpeta de los resultados")
    ap.add_argument("--resumir", metavar="INFORME_JSON",
                    help="no medir: rehacer el resumen de un informe.json ya escrito")
    ap.add_argument("--servir-falsos", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    # What granja's farm reads from its arguments.
    args.familias, args.https = ["klipper"], True
    args.fallas = [f.strip() for f in args.fallas.split(",") if f.strip()]
    if not args.fallas or set(args.fallas) - set(FALLAS):
        ap.error(f"fallos desconocidos: {sorted(set(args.fallas) - set(FALLAS))}; conozco {FALLAS}")

    if args.servir_falsos:
        blando, duro = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(blando, min(duro, 65536)), duro))
        asyncio.run(servir_falsos(args))
        return
    if args.resumir:
        print(resumen(json.loads(pathlib.Path(args.resumir).read_text())))
        return
    r = medir(args)
    texto = resumen(r)
    salida = pathlib.Path(args.salida)
    (salida / "informe.json").write_text(json.dumps(r, indent=1, ensure_ascii=False))
    (salida / "informe.txt").write_text(texto + "\n")
    print(texto)


if __name__ == "__main__":
    main()
