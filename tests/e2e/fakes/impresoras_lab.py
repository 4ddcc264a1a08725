"""The printers of the search lab, run in the lab's printer namespace.

    python3 -m fakes.impresoras_lab '<json>'

The JSON names the lab's /24 ("red", such as "10.87.3") and which fake runs
on which host number ("hosts": name -> number). Every fake listens on its
own address of that network, on the port and in the way the real device
does, written from the devices' protocols (Moonraker's, PrusaLink's,
OctoPrint's and Flashforge's HTTP APIs, Creality's WebSocket, Elegoo's SDCP
UDP probe, Bambu Lab's SSDP answers and announcements), never from the
connector's code:

  klipper     Moonraker on 7125; /server/info names the host "voron-lab"
  k1          Moonraker on 4408 only; /server/info has no host name,
              /printer/info names it "k1-lab"
  prusa       PrusaLink on 80: every API path asks for Digest (401)
  octoprint   OctoPrint on 5000: /api/version needs a key (403), "/" is its
              login page
  creality    Creality's WebSocket on 9999: any message gets the printer's
              parameters {"model": "K1C", "nozzleTemp": ...}
  creality_muda  a WebSocket on 9999 that never says anything
  silencio    a TCP listener on 9999 that accepts and never answers
  bambu       SSDP on UDP 1990: answers a search for Bambu printers, and
              announces itself (NOTIFY) to port 2021 every second; also sends
              what a careless network might: binary garbage, a datagram of
              9000 bytes that says "bambu" only after its first 4096
  elegoo      SDCP: UDP 3000 answers "M99999" (first a reply that is not
              JSON, then the real one); port 3030 open as its WebSocket is
  flashforge  HTTP on 8898
  web         a web server on 80 that is no printer

Prints "listo" on standard output once everything listens; runs until
killed. Each datagram and request it receives is written to standard error.
"""

from __future__ import annotations

import asyncio
import json
import socket
import sys

from aiohttp import web
import websockets

SERIE_BAMBU = "01S00C123456789"
ID_ELEGOO = "E1A2B3C4D5E6F7A8"


def log(*a):
    print(*a, file=sys.stderr, flush=True)


async def http(ip: str, puerto: int, rutas: dict, servidor: str | None = None):
    """An HTTP server on ip:puerto; rutas maps a path to (status, body, headers)."""
    async def atender(peticion: web.Request) -> web.Response:
        log("http", ip, puerto, peticion.method, peticion.path_qs)
        estado, cuerpo, cab = rutas.get(peticion.path, (404, "404: Not Found", {}))
        cab = dict(cab)
        if servidor:
            cab["Server"] = servidor
        return web.Response(status=estado, text=cuerpo, headers=cab, content_type="text/html"
                            if cuerpo.startswith("<") else "application/json")
    app = web.Application()
    app.router.add_route("*", "/{cola:.*}", atender)
    runner = web.AppRunner(app)
    await runner.setup()
    await web.TCPSite(runner, ip, puerto).start()


async def tcp_mudo(ip: str, puerto: int):
    abiertas = []

    async def atender(lector, escritor):
        log("tcp mudo", ip, puerto)
        abiertas.append(escritor)  # kept open, never written to
    await asyncio.start_server(atender, ip, puerto)


async def creality(ip: str, muda: bool):
    async def atender(ws):
        async for mensaje in ws:
            log("ws creality", ip, mensaje)
            if muda:
                continue
            await ws.send(json.dumps({"model": "K1C", "nozzleTemp": "210.5", "bedTemp0": "60.0",
                                      "printProgress": 0, "deviceState": 0}))
    await websockets.serve(atender, ip, 9999)


class UDP(asyncio.DatagramProtocol):
    def __init__(self, atender):
        self.atender = atender

    def connection_made(self, transporte):
        self.transporte = transporte

    def datagram_received(self, datos, remitente):
        self.atender(self.transporte, datos, remitente)


async def udp(ip_local: str, puerto: int, atender, difusion: bool = False):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if difusion:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind((ip_local, puerto))
    t, _ = await asyncio.get_running_loop().create_datagram_endpoint(lambda: UDP(atender), sock=s)
    return t


async def bambu(red: str, ip: str):
    def linea_a_linea(*lineas):
        return ("\r\n".join(lineas) + "\r\n\r\n").encode()
    cabeceras = [f"Location: {ip}", f"USN: {SERIE_BAMBU}", "DevModel.bambu.com: C12",
                 "DevName.bambu.com: P1S-Lab", "DevConnect.bambu.com: lan", "DevBind.bambu.com: free"]
    respuesta = linea_a_linea("HTTP/1.1 200 OK", "Server: Buildroot/2018.02-rc3 UPnP/1.0 ssdpd/1.8",
                              "ST: urn:bambulab-com:device:3dprinter:1", *cabeceras)
    anuncio = linea_a_linea("NOTIFY * HTTP/1.1", "HOST: 239.255.255.250:1990",
                            "NT: urn:bambulab-com:device:3dprinter:1", "NTS: ssdp:alive", *cabeceras)
    basura = bytes((i * 37 + 11) % 256 for i in range(700))
    # Read whole, this would be a printer at .99; cut at 4096 bytes it never
    # mentions Bambu.
    enorme = b"X" * 5000 + f"\r\nLocation: {red}.99\r\nUSN: GRANDE\r\nST: bambu\r\n".encode() + b"Y" * 4000
    # Answers go out from the printer's own address.
    salida = await udp(ip, 0, lambda *a: None, difusion=True)

    def atender(_t, datos, remitente):
        log("ssdp", remitente, datos[:40])
        texto = datos.decode("latin-1")
        if texto.startswith("M-SEARCH") and "bambulab" in texto:
            for d in (basura, enorme, respuesta):
                salida.sendto(d, remitente)
    await udp("0.0.0.0", 1990, atender)

    async def anunciar():
        while True:
            salida.sendto(anuncio, (f"{red}.255", 2021))
            await asyncio.sleep(1)
    asyncio.get_running_loop().create_task(anunciar())


async def elegoo(ip: str):
    salida = await udp(ip, 0, lambda *a: None)
    datos = {"Id": "979d4C788A4a78bC777A870F1A02867A", "Data": {
        "Name": "Saturn-Lab", "MachineName": "Centauri Carbon", "BrandName": "ELEGOO",
        "MainboardIP": ip, "MainboardID": ID_ELEGOO, "ProtocolVersion": "V3.0.0",
        "FirmwareVersion": "V1.0.0"}}

    def atender(_t, d, remitente):
        log("sdcp", remitente, d)
        if d == b"M99999":
            salida.sendto(b"esto no es JSON", remitente)
            salida.sendto(json.dumps(datos).encode(), remitente)
    await udp("0.0.0.0", 3000, atender)
    await tcp_mudo(ip, 3030)


async def main(config: dict):
    red = config["red"]
    h = {nombre: f"{red}.{n}" for nombre, n in config["hosts"].items()}
    info = {"result": {"klippy_connected": True, "klippy_state": "ready", "hostname": "voron-lab",
                       "moonraker_version": "v0.9.3"}}
    if "klipper" in h:
        await http(h["klipper"], 7125, {"/server/info": (200, json.dumps(info), {}),
                                        "/printer/info": (200, json.dumps({"result": {"hostname": "otro"}}), {})})
    if "k1" in h:
        await http(h["k1"], 4408, {
            "/server/info": (200, json.dumps({"result": {"klippy_connected": True, "klippy_state": "ready"}}), {}),
            "/printer/info": (200, json.dumps({"result": {"state": "ready", "hostname": "k1-lab"}}), {})})
    if "prusa" in h:
        reto = {"WWW-Authenticate": 'Digest realm="Printer API", nonce="a1b2c3", qop="auth", algorithm=MD5'}
        await http(h["prusa"], 80, {"/api/version": (401, "", reto), "/": (200, "<html>Prusa</html>", {})})
    if "octoprint" in h:
        await http(h["octoprint"], 5000, {
            "/api/version": (403, json.dumps({"error": "You don't have the permission to access the requested resource."}), {}),
            "/": (200, "<!DOCTYPE html><html><head><title>OctoPrint Login</title></head></html>", {})})
    if "creality" in h:
        await creality(h["creality"], False)
    if "creality_muda" in h:
        await creality(h["creality_muda"], True)
    if "silencio" in h:
        await tcp_mudo(h["silencio"], 9999)
    if "bambu" in h:
        await bambu(red, h["bambu"])
    if "elegoo" in h:
        await elegoo(h["elegoo"])
    if "flashforge" in h:
        await http(h["flashforge"], 8898, {"/detail": (200, json.dumps({"code": 1, "message": "no serial"}), {})})
    if "web" in h:
        await http(h["web"], 80, {"/": (200, "<html><body>Router</body></html>", {})}, servidor="nginx/1.22.1")
    print("listo", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(json.loads(sys.argv[1])))
