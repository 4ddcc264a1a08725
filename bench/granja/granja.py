#!/usr/bin/env python3
"""Granja: the whole program under a printer farm's load.

Not a test: a measurement, run by hand. It starts N simulated printers of
the seven families on 127.0.0.1 (each on a port of its own), a fake
workshop site and a fake ntfy server, all on one asyncio loop in one
separate process (so the fakes' own CPU is not charged to the program);
then the real binary in a temporary home, signed in to the fake site with
every printer set up; waits out the start-up burst (every printer has a
status document on the site, then --calentar seconds more) and measures
over --ventana seconds, from /proc/<pid>:

  memoria   VmRSS sampled every second (min / mean / max) and VmHWM (the
            peak since the start, start-up burst included);
  hilos     Threads from /proc/<pid>/status;
  cpu       (utime + stime) delta / window: share of one core;
  fds       open file descriptors.

It also reports what the farm saw during the window (status documents
written, site documents read and how many of them were the production plan
"x-prod", customer records sealed, notifications, changes of state by family,
polls or messages per family, sessions opened), so a figure from a program
that was not actually reading its printers shows up. Families the binary
refuses are named (from its activity log) and left out of the wait.

    python3 bench/granja/granja.py --impresoras 200 --ventana 60
    python3 bench/granja/granja.py --impresoras 200 --familias klipper,prusalink,octoprint,flashforge
    CONECTOR=/ruta/al/conector python3 bench/granja/granja.py --json

With --https the fake site and the fake ntfy speak HTTPS with a certificate
of a throw-away authority made for the run, which the program trusts through
SSL_CERT_FILE, as a real workshop site would be reached. Either way the
report counts, for the site and for ntfy, the requests, the TCP connections,
the TLS handshakes (full and resumed) and the most connections open at
once (since the start, and within the window):

    python3 bench/granja/granja.py --impresoras 200 --https

Families (round-robin in the order given): klipper (Moonraker over HTTP),
prusalink (HTTP with Digest MD5), octoprint (HTTP with X-Api-Key),
flashforge (POST /detail), creality (WebSocket pushing its status every 2 s),
elegoo (SDCP WebSocket at /websocket: answers status requests and pushes
every 2 s; each printer has a serial, so no UDP probe is needed), bambu
(MQTT over TLS, a report every 2 s). Prints start and end now and then
(--duracion minutes per print); --pedidos ties a share of the printers to
an order in production, so order updates and customer-record sealing run
too. Needs Debian's python3 (/usr/bin/python3) with aiohttp, websockets and
cryptography.
Only 127.0.0.1 is ever used; the program's phone notifications go to the
fake ntfy.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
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

FAMILIAS = ["klipper", "prusalink", "octoprint", "flashforge", "creality", "elegoo", "bambu"]
EMAIL, CLAVE = "granja@taller.es", "granja-secreta"
TICK = os.sysconf("SC_CLK_TCK")


# =====================================================================
# The fakes' process
# =====================================================================

class Trabajo:
    """One printer's simulated life: idle, a print of a few minutes, a
    finished print waiting to be taken off, idle again."""

    def __init__(self, rnd: random.Random, duracion: float):
        self.rnd = rnd
        self.duracion_media = duracion * 60
        self.fase = "idle"
        self.inicio = 0.0
        self.total = 1.0
        self.hasta = time.monotonic() + rnd.uniform(0, 180)  # as a later idle spell
        self.archivo = ""
        self.capas = 0
        # About half the farm is already printing when the program starts.
        if rnd.random() < 0.5:
            self._empezar(time.monotonic() - rnd.uniform(0, self.duracion_media * 0.8))

    def _empezar(self, ahora: float) -> None:
        self.fase = "printing"
        self.total = self.rnd.uniform(0.5, 1.5) * self.duracion_media
        self.inicio = ahora
        self.hasta = ahora + self.total
        self.archivo = f"pieza-{self.rnd.randrange(1000):03d}.gcode"
        self.capas = self.rnd.randrange(80, 400)

    def avanzar(self, ahora: float) -> None:
        if ahora < self.hasta:
            return
        if self.fase == "printing":
            self.fase, self.hasta = "finish", ahora + self.rnd.uniform(30, 120)
        elif self.fase == "finish":
            self.fase, self.hasta = "idle", ahora + self.rnd.uniform(30, 180)
        else:
            self._empezar(ahora)

    @property
    def fraccion(self) -> float:
        if self.fase == "finish":
            return 1.0
        if self.fase == "idle":
            return 0.0
        return min(1.0, (time.monotonic() - self.inicio) / self.total)

    @property
    def quedan(self) -> int:
        """Seconds left."""
        return int(max(0.0, self.hasta - time.monotonic())) if self.fase == "printing" else 0

    @property
    def capa(self) -> int:
        return int(self.capas * self.fraccion)

    def boquilla(self) -> float:
        return round(self.rnd.uniform(214, 216), 1) if self.fase == "printing" else 24.0

    def cama(self) -> float:
        return round(self.rnd.uniform(59.5, 60.5), 1) if self.fase == "printing" else 23.0


class Impresora:
    def __init__(self, n: int, familia: str, trabajo: Trabajo):
        self.id = f"g{n:03d}"
        self.nombre = f"Granja {n:03d} ({familia})"
        self.familia = familia
        self.trabajo = trabajo
        self.puerto = 0
        self.ajustes: dict = {}       # the ImpCfg the program gets
        self.falso = None             # the fake's own object, when it has one
        self.peticiones = 0           # requests or messages received
        self.sesiones = 0             # connections opened (session families)


class Contador:
    """What a server saw at the connection level: connections, full and
    resumed TLS handshakes, and the most connections open at once (since the
    start, and since the last report)."""

    def __init__(self):
        self.conexiones = self.completas = self.reanudadas = 0
        self.abiertas = self.pico = self.pico_tramo = 0

    def abrir(self, ssl_obj) -> None:
        self.conexiones += 1
        if ssl_obj is not None:
            if ssl_obj.session_reused:
                self.reanudadas += 1
            else:
                self.completas += 1
        self.abiertas += 1
        self.pico = max(self.pico, self.abiertas)
        self.pico_tramo = max(self.pico_tramo, self.abiertas)

    def cerrar(self) -> None:
        self.abiertas -= 1

    def informe(self) -> dict:
        d = {"conexiones": self.conexiones, "completas": self.completas, "reanudadas": self.reanudadas,
             "abiertas": self.abiertas, "pico": self.pico, "pico_tramo": self.pico_tramo}
        self.pico_tramo = self.abiertas
        return d


class Granja:
    def __init__(self, args):
        self.args = args
        self.rnd = random.Random(args.semilla)
        self.impresoras: list[Impresora] = []
        self.avisos = 0
        self._tareas: list[asyncio.Task] = []
        self._runners = []
        self._servidores = []

    # ------------------------------------------------------------ start

    async def arrancar(self) -> dict:
        from aiohttp import web

        from fakes.sitio_falso import SitioFalso

        familias = self.args.familias
        for i in range(self.args.impresoras):
            f = familias[i % len(familias)]
            self.impresoras.append(Impresora(i + 1, f, Trabajo(self.rnd, self.args.duracion)))

        tls = None
        self.ca = cert = clave = None
        if self.args.https:
            import ssl

            from fakes.certificados import crear_certificados
            self._carpeta_tls = tempfile.mkdtemp(prefix="granja-tls-")
            self.ca, cert, clave = crear_certificados(self._carpeta_tls)
            tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            tls.load_cert_chain(cert, clave)
        esquema = "https" if tls else "http"

        # The site and ntfy are served with a count of their connections.
        # (cert and key only tell the fake its own scheme: it is served below)
        self.sitio = SitioFalso({EMAIL: CLAVE}, app_name="Granja", cert=cert, key=clave)
        self.red_sitio, self.red_ntfy = Contador(), Contador()
        self.sitio.puerto = await self._servir_contado(self.sitio.crear_app(), self.red_sitio, tls)
        self.url_sitio = self.sitio.url

        # ntfy sink: the program's notifications end here, never outside.
        async def ntfy(peticion):
            await peticion.read()
            self.avisos += 1
            return web.json_response({"id": "x"})
        app = web.Application()
        app.router.add_route("*", "/{resto:.*}", ntfy)
        self.url_ntfy = f"{esquema}://127.0.0.1:{await self._servir_contado(app, self.red_ntfy, tls)}"

        for imp in self.impresoras:
            await getattr(self, "_crear_" + imp.familia)(imp)
        self._sembrar()
        self._tareas.append(asyncio.create_task(self._vida()))
        return {"sitio": self.url_sitio, "ntfy": self.url_ntfy, "ca": self.ca, "email": EMAIL, "clave": CLAVE,
                "impresoras": [imp.ajustes for imp in self.impresoras]}

    def _sembrar(self) -> None:
        self.sitio.sembrar("ajustes", {"impresoras": [{"id": i.id, "nombre": i.nombre}
                                                      for i in self.impresoras]})
        plan = {}
        for k, imp in enumerate(self.impresoras):
            if self.rnd.random() < self.args.pedidos:
                pedido = f"ped-{k:04d}"
                plan[imp.id] = {"o": pedido, "u": str(self.rnd.randrange(1, 6)), "n": "soporte"}
                self.sitio.sembrar(pedido, {"estado": "fabricando", "code": f"C{k:04d}",
                                            "cliente": f"Cliente {k}",
                                            "piezas": [{"n": "soporte", "t": 3, "h": 1}]})
        self.sitio.sembrar("x-prod", {"imps": plan})

    async def _servir_app(self, app) -> int:
        from aiohttp import web
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        sitio = web.TCPSite(runner, "127.0.0.1", 0)
        await sitio.start()
        self._runners.append(runner)
        return sitio._server.sockets[0].getsockname()[1]

    async def _servir_contado(self, app, contador: Contador, tls) -> int:
        """Serves `app` on a port of its own, over TLS when `tls` is given,
        counting connections and handshakes in `contador`."""
        from aiohttp import web
        from aiohttp.web_protocol import RequestHandler
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        self._runners.append(runner)
        servidor = runner.server

        class Contada(RequestHandler):
            # Called once the TLS handshake is over, so the session is known.
            def connection_made(self, transport):
                contador.abrir(transport.get_extra_info("ssl_object"))
                super().connection_made(transport)

            def connection_lost(self, exc):
                contador.cerrar()
                super().connection_lost(exc)

        loop = asyncio.get_running_loop()
        srv = await loop.create_server(lambda: Contada(servidor, loop=loop, **servidor._kwargs),
                                       "127.0.0.1", 0, ssl=tls, backlog=1024)
        self._servidores.append(srv)
        return srv.sockets[0].getsockname()[1]

    async def _servir_falso_http(self, imp: Impresora, falso) -> None:
        """Serves one of the end-to-end tests' HTTP fakes (its routes and
        handlers) on this loop, on a port of its own."""
        from aiohttp import web
        falso._loop.close()  # the fake's own thread and loop are not used here
        imp.falso = falso

        @web.middleware
        async def contar(peticion, handler):
            imp.peticiones += 1
            return await handler(peticion)

        app = web.Application(middlewares=[contar])
        falso.rutas(app)
        imp.puerto = await self._servir_app(app)

    def _base(self, imp: Impresora, **mas) -> None:
        imp.ajustes = {"id": imp.id, "nombre": imp.nombre, "tipo": imp.familia,
                       "ip": "127.0.0.1", "puerto": imp.puerto, **mas}

    async def _crear_klipper(self, imp):
        from fakes.moonraker_falso import MoonrakerFalso
        await self._servir_falso_http(imp, MoonrakerFalso())
        self._base(imp)

    async def _crear_prusalink(self, imp):
        from fakes.prusalink_falso import PrusaLinkFalso
        f = PrusaLinkFalso()
        f.clave = f"clave-{imp.id}"
        await self._servir_falso_http(imp, f)
        self._base(imp, usuario=f.usuario, clave=f.clave)

    async def _crear_octoprint(self, imp):
        from fakes.octoprint_falso import OctoPrintFalso
        f = OctoPrintFalso()
        f.api_key = f"api-{imp.id}"
        await self._servir_falso_http(imp, f)
        self._base(imp, apikey=f.api_key)

    async def _crear_flashforge(self, imp):
        from fakes.flashforge_falso import FlashforgeFalso
        f = FlashforgeFalso()
        f.serie, f.codigo = f"SNMOMC{imp.id.upper()}", f"cc{imp.id}"
        await self._servir_falso_http(imp, f)
        self._base(imp, serie=f.serie, codigo=f.codigo)

    async def _crear_creality(self, imp):
        import websockets

        async def sesion(ws, ruta=None):
            imp.sesiones += 1
            lector = asyncio.create_task(self._contar_mensajes(imp, ws))
            try:
                while True:
                    await ws.send(json.dumps(self._creality(imp.trabajo)))
                    await asyncio.sleep(2)
            except websockets.ConnectionClosed:
                pass
            finally:
                lector.cancel()

        servidor = await websockets.serve(sesion, "127.0.0.1", 0)
        self._servidores.append(servidor)
        imp.puerto = servidor.sockets[0].getsockname()[1]
        self._base(imp)

    async def _crear_elegoo(self, imp):
        import websockets
        mainboard = f"{imp.id}e1f2a3b4c5d6"

        async def sesion(ws, ruta=None):
            ruta = ruta if ruta is not None else ws.path
            if ruta != "/websocket":
                await ws.close(1008, "ruta")
                return
            imp.sesiones += 1

            async def empujar():
                while True:
                    await asyncio.sleep(2)
                    await ws.send(json.dumps(self._elegoo(imp.trabajo, mainboard)))

            empujador = asyncio.create_task(empujar())
            try:
                async for m in ws:
                    imp.peticiones += 1
                    if m == "ping":
                        await ws.send("pong")
                        continue
                    try:
                        pet = json.loads(m)
                    except ValueError:
                        continue
                    datos = pet.get("Data") if isinstance(pet, dict) else None
                    if isinstance(datos, dict) and datos.get("Cmd") == 0:
                        await ws.send(json.dumps({
                            "Id": pet.get("Id", ""), "Topic": f"sdcp/response/{mainboard}",
                            "Data": {"Cmd": 0, "Data": {"Ack": 0}, "RequestID": datos.get("RequestID"),
                                     "MainboardID": mainboard, "TimeStamp": int(time.time())}}))
                        await ws.send(json.dumps(self._elegoo(imp.trabajo, mainboard)))
            except websockets.ConnectionClosed:
                pass
            finally:
                empujador.cancel()

        servidor = await websockets.serve(sesion, "127.0.0.1", 0)
        self._servidores.append(servidor)
        imp.puerto = servidor.sockets[0].getsockname()[1]
        self._base(imp, serie=mainboard)

    async def _crear_bambu(self, imp):
        from fakes.mqtt_falso import BrokerFalso, publish
        serie = f"01P00A{imp.id.upper()}0"
        broker = BrokerFalso(0)
        await broker.arrancar()
        imp.falso, imp.puerto = broker, broker.puerto
        topic = f"device/{serie}/report"

        async def informar():
            while True:
                await asyncio.sleep(2)
                conexiones = broker.conexiones()
                imp.sesiones = len(conexiones)
                imp.peticiones = len(broker.paquetes())
                if any(c.aceptada and c.cerrada is None for c in conexiones):
                    broker.enviar(publish(topic, json.dumps(self._bambu(imp.trabajo))))

        self._tareas.append(asyncio.create_task(informar()))
        self._base(imp, serie=serie, codigo=f"{imp.id[1:]}45678")

    @staticmethod
    async def _contar_mensajes(imp, ws):
        async for _ in ws:
            imp.peticiones += 1

    # ------------------------------------------------ the printers' words

    @staticmethod
    def _creality(t: Trabajo) -> dict:
        return {"state": {"printing": 1, "finish": 2}.get(t.fase, 0),
                "printProgress": int(t.fraccion * 100), "printLeftTime": t.quedan,
                "printFileName": f"/usr/data/printer_data/gcodes/{t.archivo}" if t.archivo else "",
                "nozzleTemp": t.boquilla(), "bedTemp0": t.cama(), "layer": t.capa,
                "TotalLayer": t.capas, "deviceState": 1 if t.fase == "printing" else 0,
                "err": {"errcode": 0, "key": 0}}

    @staticmethod
    def _elegoo(t: Trabajo, mainboard: str) -> dict:
        # Ticks in seconds (the printer's milliseconds only above 1,000,000).
        total = int(t.total) if t.fase != "idle" else 0
        actual = int(total * t.fraccion)
        return {"Status": {
            "CurrentStatus": [1 if t.fase == "printing" else 0],
            "TempOfNozzle": t.boquilla(), "TempOfHotbed": t.cama(),
            "PrintInfo": {"Status": {"printing": 13, "finish": 9}.get(t.fase, 0),
                          "TotalTicks": total, "CurrentTicks": actual, "Progress": 0,
                          "Filename": t.archivo, "CurrentLayer": t.capa, "TotalLayer": t.capas}},
            "MainboardID": mainboard, "TimeStamp": int(time.time()),
            "Topic": f"sdcp/status/{mainboard}"}

    @staticmethod
    def _bambu(t: Trabajo) -> dict:
        return {"print": {"gcode_state": {"printing": "RUNNING", "finish": "FINISH"}.get(t.fase, "IDLE"),
                          "mc_percent": int(t.fraccion * 100), "mc_remaining_time": t.quedan // 60,
                          "subtask_name": t.archivo.removesuffix(".gcode"), "gcode_file": t.archivo,
                          "layer_num": t.capa, "total_layer_num": t.capas,
                          "nozzle_temper": t.boquilla(), "bed_temper": t.cama(), "print_error": 0,
                          "wifi_signal": "-44dBm"}}

    def _aplicar_http(self, imp: Impresora) -> None:
        """Puts the simulated job into an HTTP fake's fields."""
        t, f = imp.trabajo, imp.falso
        pct = t.fraccion * 100
        if imp.familia == "klipper":
            f.estado = {"printing": "printing", "finish": "complete"}.get(t.fase, "standby")
            f.progreso, f.duracion = t.fraccion, (time.monotonic() - t.inicio) if t.fase != "idle" else 0
            f.archivo = t.archivo if t.fase != "idle" else ""
        elif imp.familia == "prusalink":
            f.estado = {"printing": "PRINTING", "finish": "FINISHED"}.get(t.fase, "IDLE")
            f.progreso, f.quedan = pct, t.quedan
            f.archivo = t.archivo if t.fase != "idle" else None
            f.boquilla, f.cama = t.boquilla(), t.cama()
        elif imp.familia == "octoprint":
            f.estado = "Printing" if t.fase == "printing" else "Operational"
            f.completado = pct if t.fase != "idle" else None
            f.quedan = t.quedan if t.fase == "printing" else None
            f.archivo = t.archivo if t.fase != "idle" else None
            f.boquilla, f.cama = t.boquilla(), t.cama()
        elif imp.familia == "flashforge":
            f.estado = {"printing": "printing", "finish": "completed"}.get(t.fase, "ready")
            f.progreso, f.quedan = t.fraccion, t.quedan
            f.archivo, f.capa, f.capas = t.archivo, t.capa, t.capas
            f.boquilla, f.cama = t.boquilla(), t.cama()

    async def _vida(self) -> None:
        while True:
            ahora = time.monotonic()
            for imp in self.impresoras:
                imp.trabajo.avanzar(ahora)
                if imp.familia in ("klipper", "prusalink", "octoprint", "flashforge"):
                    self._aplicar_http(imp)
            await asyncio.sleep(1)

    # ------------------------------------------------------------ report

    def informe(self) -> dict:
        docs = self.sitio.docs(EMAIL)
        estados: dict = {}
        errores: dict = {}
        for imp in self.impresoras:
            d = docs.get("e-" + imp.id)
            e = d["estado"] if d else "(sin documento)"
            estados.setdefault(imp.familia, {}).setdefault(e, 0)
            estados[imp.familia][e] += 1
            if d and d.get("error") and len(errores) < 5:
                errores[imp.id] = d["error"]
        por_familia = {}
        for imp in self.impresoras:
            f = por_familia.setdefault(imp.familia, {"impresoras": 0, "peticiones": 0, "sesiones": 0})
            f["impresoras"] += 1
            f["peticiones"] += imp.peticiones
            f["sesiones"] += imp.sesiones
        sitio = self.sitio.peticiones()
        # Changes of state as the site saw them, from the status documents written.
        familia = {"e-" + imp.id: imp.familia for imp in self.impresoras}
        cambios, ultimo, transiciones = 0, {}, {}
        for p in sitio:
            if p.metodo == "POST" and p.ruta == "/rest/v1/docs":
                for fila in p.json if isinstance(p.json, list) else [p.json]:
                    if isinstance(fila, dict) and fila.get("id") in familia:
                        e = (fila.get("data") or {}).get("estado")
                        previo = ultimo.get(fila["id"])
                        if previo is not None and previo != e:
                            cambios += 1
                            k = f"{familia[fila['id']]} {previo}→{e}"
                            transiciones[k] = transiciones.get(k, 0) + 1
                        ultimo[fila["id"]] = e
        return {
            "cambios_estado": cambios, "transiciones": transiciones,
            "con_documento": sum(1 for imp in self.impresoras if "e-" + imp.id in docs),
            "estados": estados, "errores": errores, "familias": por_familia,
            "escrituras_docs": sum(1 for p in sitio if p.metodo == "POST" and p.ruta == "/rest/v1/docs"),
            "lecturas_docs": sum(1 for p in sitio if p.metodo == "GET" and p.ruta == "/rest/v1/docs"),
            "lecturas_plan": sum(1 for p in sitio if p.metodo == "GET" and p.ruta == "/rest/v1/docs"
                                 and p.query.get("id") == "eq.x-prod"),
            "sellados": sum(1 for p in sitio if p.ruta == "/rest/v1/seguimiento"),
            "avisos": self.avisos,
            "peticiones_sitio": len(sitio),
            "red": {"sitio": self.red_sitio.informe(), "ntfy": self.red_ntfy.informe()},
        }


async def servir_falsos(args) -> None:
    """The fakes' process: prints one JSON line with the farm's addresses,
    then answers "informe" lines on standard input with one JSON line each,
    and ends at the end of its input."""
    granja = Granja(args)
    datos = await granja.arrancar()
    print(json.dumps(datos), flush=True)
    loop = asyncio.get_running_loop()
    lector = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(lector), sys.stdin)
    while True:
        linea = await lector.readline()
        if not linea:
            break
        if linea.strip() == b"informe":
            print(json.dumps(granja.informe()), flush=True)
    if granja.ca:
        shutil.rmtree(granja._carpeta_tls, ignore_errors=True)


# =====================================================================
# The measuring side
# =====================================================================

def leer_status(pid: int) -> dict:
    campos = {}
    with open(f"/proc/{pid}/status") as f:
        for linea in f:
            k, _, v = linea.partition(":")
            campos[k] = v.strip()
    kib = lambda k: int(campos.get(k, "0 kB").split()[0])
    return {"rss": kib("VmRSS"), "hwm": kib("VmHWM"), "hilos": int(campos.get("Threads", "0"))}


def cpu_ticks(pid: int) -> int:
    with open(f"/proc/{pid}/stat") as f:
        resto = f.read().rsplit(")", 1)[1].split()
    return int(resto[11]) + int(resto[12])  # utime, stime (fields 14 and 15)


def fds(pid: int) -> int:
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


class Falsos:
    """The fakes' process, driven through its standard input and output."""

    def __init__(self, args):
        orden = [sys.executable, str(pathlib.Path(__file__).resolve()), "--servir-falsos",
                 "--impresoras", str(args.impresoras), "--familias", ",".join(args.familias),
                 "--semilla", str(args.semilla), "--pedidos", str(args.pedidos),
                 "--duracion", str(args.duracion)] + (["--https"] if args.https else [])
        self.proceso = subprocess.Popen(orden, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        linea = self.proceso.stdout.readline()
        if not linea:
            raise SystemExit("los falsos no arrancaron")
        self.datos = json.loads(linea)

    def informe(self) -> dict:
        self.proceso.stdin.write("informe\n")
        self.proceso.stdin.flush()
        return json.loads(self.proceso.stdout.readline())

    def parar(self) -> None:
        try:
            self.proceso.stdin.close()
            self.proceso.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.proceso.kill()
            self.proceso.wait(5)


def medir(args) -> dict:
    from fakes.conector import Entorno, binario, esperar

    blando, duro = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(blando, min(duro, 65536)), duro))
    carpeta = pathlib.Path(tempfile.mkdtemp(prefix="granja-"))
    falsos = Falsos(args)
    entorno = Entorno(carpeta)
    r: dict = {"binario": binario(), "impresoras": args.impresoras, "familias": args.familias}
    try:
        d = falsos.datos
        if d["ca"]:
            entorno.variables["SSL_CERT_FILE"] = d["ca"]
        entorno.escribir_config({"ntfy": d["ntfy"], "arranque": False,
                                 "impresoras": {i["id"]: i for i in d["impresoras"]}})
        p = entorno.iniciar()
        pid = p.popen.pid
        time.sleep(1)
        r["reposo"] = leer_status(pid)

        t_entrar = time.monotonic()
        cpu_entrar = cpu_ticks(pid)
        estado, resp = p.api("/api/entrar", {"site": d["sitio"] + "/", "email": d["email"],
                                             "clave": d["clave"]}, limite=60)
        if estado != 200:
            raise SystemExit(f"no pude entrar: {estado} {resp}")
        _, st = p.api("/api/estado")
        r["estado_programa"] = st["estado"]
        m = re.match(r"Vigilando (\d+) impresora", st["estado"])
        r["en_marcha"] = int(m.group(1)) if m else 0
        if r["en_marcha"] < args.impresoras:
            # Printers the program refuses (a family it does not read yet) say why in the log.
            rechazos = [l for l in st["logs"] or [] if "Granja " in l][:3]
            print(f"· aviso: solo {r['en_marcha']} de {args.impresoras} en marcha: {rechazos}",
                  file=sys.stderr)
        print(f"· {r['estado_programa']}; esperando el primer estado de cada impresora…",
              file=sys.stderr)
        try:
            esperar(lambda: falsos.informe()["con_documento"] >= r["en_marcha"],
                    args.arranque, paso=1, que="un documento de estado por impresora")
        except AssertionError as e:
            print(f"· aviso: {e}", file=sys.stderr)
        r["arranque_s"] = round(time.monotonic() - t_entrar, 1)
        time.sleep(args.calentar)
        r["cpu_arranque"] = round((cpu_ticks(pid) - cpu_entrar) / TICK / (time.monotonic() - t_entrar), 4)

        print(f"· midiendo {args.ventana} s…", file=sys.stderr)
        antes = falsos.informe()
        cpu0, t0 = cpu_ticks(pid), time.monotonic()
        cpu_falsos0 = cpu_ticks(falsos.proceso.pid)
        muestras = []
        while time.monotonic() - t0 < args.ventana:
            time.sleep(1)
            if not p.vivo():
                raise SystemExit(f"el programa terminó durante la medida:\n{p.errores()}")
            m = leer_status(pid)
            m["fds"] = fds(pid)
            muestras.append(m)
        t1, cpu1 = time.monotonic(), cpu_ticks(pid)
        cpu_falsos1 = cpu_ticks(falsos.proceso.pid)
        despues = falsos.informe()
        ventana = t1 - t0

        rss = [m["rss"] for m in muestras]
        r["ventana_s"] = round(ventana, 1)
        r["rss_kib"] = {"min": min(rss), "media": round(sum(rss) / len(rss)), "max": max(rss)}
        r["vmhwm_kib"] = muestras[-1]["hwm"]
        r["hilos"] = {"min": min(m["hilos"] for m in muestras), "max": max(m["hilos"] for m in muestras)}
        r["fds_max"] = max(m["fds"] for m in muestras)
        r["cpu"] = round((cpu1 - cpu0) / TICK / ventana, 4)
        r["cpu_falsos"] = round((cpu_falsos1 - cpu_falsos0) / TICK / ventana, 4)
        r["granja"] = {
            "con_documento": despues["con_documento"],
            "estados": despues["estados"],
            "errores_muestra": despues["errores"],
            "transiciones": {k: n - antes["transiciones"].get(k, 0)
                             for k, n in sorted(despues["transiciones"].items())
                             if n > antes["transiciones"].get(k, 0)},
            "en_la_ventana": {
                "escrituras_docs": despues["escrituras_docs"] - antes["escrituras_docs"],
                "lecturas_docs": despues["lecturas_docs"] - antes["lecturas_docs"],
                "lecturas_plan": despues["lecturas_plan"] - antes["lecturas_plan"],
                "cambios_estado": despues["cambios_estado"] - antes["cambios_estado"],
                "sellados": despues["sellados"] - antes["sellados"],
                "avisos": despues["avisos"] - antes["avisos"],
                "por_familia": {f: {"peticiones": v["peticiones"] - antes["familias"][f]["peticiones"],
                                    "sesiones_total": v["sesiones"],
                                    "impresoras": v["impresoras"]}
                                for f, v in despues["familias"].items()},
            },
        }
        r["https"] = bool(args.https)
        r["red"] = {}
        for que in ("sitio", "ntfy"):
            a, b = antes["red"][que], despues["red"][que]
            x = {k: b[k] - a[k] for k in ("conexiones", "completas", "reanudadas")}
            x["pico_total"] = b["pico"]
            x["pico_ventana"] = b["pico_tramo"]
            r["red"][que] = x
        pet = despues["peticiones_sitio"] - antes["peticiones_sitio"]
        r["red"]["sitio"]["peticiones"] = pet
        r["red"]["sitio"]["conexiones_por_peticion"] = round(r["red"]["sitio"]["conexiones"] / pet, 3) if pet else None
        r["red"]["sitio"]["completas_por_peticion"] = round(r["red"]["sitio"]["completas"] / pet, 3) if pet else None
        r["red"]["ntfy"]["peticiones"] = despues["avisos"] - antes["avisos"]
        r["programa_vivo"] = p.vivo()
        return r
    finally:
        entorno.parar_todo()
        falsos.parar()
        if args.conservar:
            print(f"· carpeta conservada: {carpeta}", file=sys.stderr)
        else:
            shutil.rmtree(carpeta, ignore_errors=True)


def imprimir(r: dict) -> None:
    mib = lambda k: f"{k / 1024:.1f} MiB"
    print(f"programa      {r['binario']}")
    print(f"impresoras    {r['impresoras']} ({', '.join(r['familias'])}); {r['estado_programa']}")
    print(f"arranque      {r['arranque_s']} s hasta el primer estado de todas; "
          f"CPU en el arranque {100 * r['cpu_arranque']:.1f} % de un núcleo")
    print(f"reposo        VmRSS {mib(r['reposo']['rss'])}, {r['reposo']['hilos']} hilos (antes de entrar)")
    print(f"ventana       {r['ventana_s']} s")
    print(f"  VmRSS       mín {mib(r['rss_kib']['min'])}, media {mib(r['rss_kib']['media'])}, "
          f"máx {mib(r['rss_kib']['max'])}")
    print(f"  VmHWM       {mib(r['vmhwm_kib'])} (pico desde el arranque)")
    print(f"  hilos       {r['hilos']['min']}–{r['hilos']['max']}")
    print(f"  fds         {r['fds_max']}")
    print(f"  CPU         {100 * r['cpu']:.2f} % de un núcleo "
          f"(los falsos: {100 * r['cpu_falsos']:.1f} %)")
    g = r["granja"]
    v = g["en_la_ventana"]
    print(f"granja        {g['con_documento']}/{r['impresoras']} con documento de estado; en la ventana: "
          f"{v['escrituras_docs']} escrituras de documentos, {v['lecturas_docs']} lecturas "
          f"({v['lecturas_plan']} del plan x-prod), "
          f"{v['sellados']} sellados, {v['avisos']} avisos, {v['cambios_estado']} cambios de estado")
    for f, x in v["por_familia"].items():
        est = ", ".join(f"{k} {n}" for k, n in sorted(g["estados"].get(f, {}).items()))
        print(f"  {f:<11} {x['impresoras']:>4} impresoras, {x['peticiones']:>6} peticiones/mensajes "
              f"en la ventana, {x['sesiones_total']:>4} sesiones en total; estados: {est}")
    if g["transiciones"]:
        print("  cambios     " + ", ".join(f"{k} {n}" for k, n in g["transiciones"].items()))
    if g["errores_muestra"]:
        print(f"  errores     {g['errores_muestra']}")
    for que, x in r["red"].items():
        tls = f", TLS {x['completas']} completos y {x['reanudadas']} reanudados" if r["https"] else ""
        print(f"{que:<13} en la ventana: {x['peticiones']} peticiones, {x['conexiones']} conexiones TCP{tls}; "
              f"pico de conexiones abiertas {x['pico_total']} desde el arranque, {x['pico_ventana']} en la ventana")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--impresoras", type=int, default=200)
    ap.add_argument("--familias", default=",".join(FAMILIAS),
                    help="lista separada por comas (por defecto las siete)")
    ap.add_argument("--ventana", type=float, default=60, help="segundos de medida")
    ap.add_argument("--calentar", type=float, default=15,
                    help="segundos de espera tras el primer estado de todas")
    ap.add_argument("--arranque", type=float, default=120,
                    help="límite para que todas tengan su primer estado")
    ap.add_argument("--duracion", type=float, default=8, help="minutos medios de una impresión")
    ap.add_argument("--pedidos", type=float, default=0.25,
                    help="parte de las impresoras ligada a un pedido en fabricación")
    ap.add_argument("--semilla", type=int, default=1)
    ap.add_argument("--https", action="store_true",
                    help="el sitio y ntfy por HTTPS con una autoridad de usar y tirar")
    ap.add_argument("--json", action="store_true", help="resultado en JSON")
    ap.add_argument("--conservar", action="store_true", help="no borrar la carpeta temporal")
    ap.add_argument("--servir-falsos", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.familias = [f.strip() for f in args.familias.split(",") if f.strip()]
    desconocidas = set(args.familias) - set(FAMILIAS)
    if desconocidas or not args.familias:
        ap.error(f"familias desconocidas: {sorted(desconocidas)}; conozco {FAMILIAS}")

    if args.servir_falsos:
        blando, duro = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(blando, min(duro, 65536)), duro))
        asyncio.run(servir_falsos(args))
        return
    r = medir(args)
    if args.json:
        print(json.dumps(r, indent=1, ensure_ascii=False))
    else:
        imprimir(r)


if __name__ == "__main__":
    main()
