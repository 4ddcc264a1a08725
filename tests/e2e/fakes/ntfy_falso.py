"""A fake ntfy server: records each JSON message published to its root
address (POST /) and answers with `estado` (200 unless a test changes it).
A test may also replace the answer's body: `cuerpo` (a text, sent with the
content type `tipo`) instead of ntfy's JSON."""

from __future__ import annotations

import json

from aiohttp import web

from fakes.hilo_aiohttp import ServidorEnHilo


class NtfyFalso(ServidorEnHilo):
    nombre = "ntfy falso"

    def __init__(self):
        super().__init__()
        self.estado = 200
        self.mensajes: list[dict] = []
        self.rutas_pedidas: list[str] = []
        self.cuerpo: str | None = None
        self.tipo = "text/html"

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.puerto}"

    def rutas(self, app: web.Application) -> None:
        app.router.add_route("*", "/{resto:.*}", self._publicar)

    async def _publicar(self, peticion: web.Request) -> web.Response:
        self.rutas_pedidas.append(peticion.path)
        cuerpo = await peticion.read()
        if peticion.method == "POST" and peticion.path == "/":
            self.mensajes.append({"tipo": peticion.headers.get("Content-Type"),
                                  "json": json.loads(cuerpo), "crudo": cuerpo.decode()})
        if self.cuerpo is not None:
            return web.Response(text=self.cuerpo, status=self.estado, content_type=self.tipo)
        return web.json_response({"id": "x"}, status=self.estado)
