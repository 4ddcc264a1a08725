"""A fake workshop site for the end-to-end tests: the site's "/config.js" and
the parts of its Supabase project the connector talks to, on 127.0.0.1.

Written from the protocol (Supabase's auth and PostgREST interfaces as the
connector uses them), not from the connector's code.

What it serves:
  GET  /config.js                         SUPABASE_URL (itself), SUPABASE_ANON_KEY, APP_NAME
  POST /auth/v1/token?grant_type=password       {"email", "password"}
  POST /auth/v1/token?grant_type=refresh_token  {"refresh_token"}
       rotating refresh tokens: each refresh issues a new one and the old
       one stops working at once; the "apikey" header is required.
  GET  /rest/v1/docs?select=data&id=eq.<id>     rows of the bearer's user
  POST /rest/v1/docs?on_conflict=user_id,id      upsert of {"user_id","id","data"}
  POST /rest/v1/seguimiento?on_conflict=id       upsert of {"id","user_id","iv","ct"}
Every /rest/v1/ request needs "apikey" and "Authorization: Bearer <access>";
an unknown or expired access token gets 401 {"message": ...}.

Use from a synchronous test (the server runs on a thread of its own):

    with SitioFalso(usuarios={"ana@taller.es": "clave"}) as sitio:
        sitio.sembrar("ajustes", {"impresoras": [{"id": "p1", "nombre": "Voron"}]})
        ... run the connector against sitio.url ...
        assert sitio.doc("e-p1")["estado"] == "printing"

or from a coroutine on a running loop: `await sitio.arrancar()` / `await
sitio.detener()`. Every request is recorded (sitio.peticiones); failures are
forced with sitio.fallar(...). All methods are safe to call from any thread.
"""

from __future__ import annotations

import asyncio
import copy
import datetime
import json
import secrets
import socket
import ssl
import struct
import threading
import time
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

from aiohttp import web

from fakes.hilo_aiohttp import BucleEnHilo

# The account the end-to-end tests sign in with.
EMAIL_PRUEBA, CLAVE_PRUEBA = "ana@taller.es", "secreta"

PREFER_UPSERT = "resolution=merge-duplicates"


@dataclass
class Peticion:
    """One request as it arrived."""

    metodo: str
    ruta: str  # path only
    consulta: str  # raw query string
    query: dict  # decoded query parameters (last value of each)
    cabeceras: dict  # header name in lower case -> value
    cuerpo: str
    hora: float = field(default_factory=time.time)
    # Read, then its connection reset without an answer (see reiniciar_reusadas).
    reiniciada: bool = False

    @property
    def json(self) -> Any:
        try:
            return json.loads(self.cuerpo)
        except ValueError:
            return None

    def cabecera(self, nombre: str) -> Optional[str]:
        return self.cabeceras.get(nombre.lower())


@dataclass
class Fallo:
    """A forced answer for requests whose path starts with `ruta`."""

    ruta: str
    estado: Optional[int]  # None: answer normally, after `retraso`
    cuerpo: str
    tipo: str
    retraso: float
    veces: Optional[int]  # None: for ever
    metodo: Optional[str]


@dataclass
class _Usuario:
    id: str
    email: str
    password: str
    confirmado: bool = True


class SitioFalso(BucleEnHilo):
    nombre_hilo = "sitio-falso"

    def __init__(
        self,
        usuarios: Optional[dict] = None,
        *,
        expires_in: int = 3600,
        app_name: Optional[str] = "Taller Falso",
        anon_key: str = "anon-falsa",
        cert: Optional[str] = None,
        key: Optional[str] = None,
        errores_antiguos: bool = False,
    ):
        """usuarios: email -> password, or email -> {"password", "id",
        "confirmado"}. expires_in: seconds of life of each access token (also
        what the token answer says). app_name None leaves APP_NAME out of
        /config.js. cert/key: PEM files to serve over TLS. errores_antiguos:
        refusals carry "error_description" (older auth servers) instead of
        "msg"."""
        self._mu = threading.RLock()
        self.expires_in = expires_in
        self.app_name = app_name
        self.anon_key = anon_key
        self.errores_antiguos = errores_antiguos
        self._cert, self._key = cert, key
        # Set to a text to replace /config.js ("{url}" and "{key}" are filled in).
        self.config_js: Optional[str] = None
        self.usuarios: dict[str, _Usuario] = {}
        for email, v in (usuarios or {}).items():
            self.agregar_usuario(email, **(v if isinstance(v, dict) else {"password": v}))
        self._accesos: dict[str, tuple[str, float]] = {}  # token -> (user id, expires at)
        self._refrescos: dict[str, str] = {}  # token -> user id (current ones only)
        self._usados: set[str] = set()  # refresh tokens already rotated away
        self._docs: dict[tuple[str, str], Any] = {}  # (user id, doc id) -> data
        self._seguimiento: dict[str, dict] = {}  # id -> row
        self._fallos: list[Fallo] = []
        self._peticiones: list[Peticion] = []
        # True: as a site (or its proxy) that drops kept-alive connections at
        # any moment, every /rest/v1/ request that arrives on a connection
        # that already carried one is read and then the connection is reset,
        # with no answer and nothing applied.
        self.reiniciar_reusadas = False
        self._conexiones: dict[int, tuple[Any, int]] = {}  # id -> (protocol, requests)
        self._runner: Optional[web.AppRunner] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._hilo: Optional[threading.Thread] = None
        self.puerto = 0

    # ----------------------------------------------------------------- life

    @property
    def url(self) -> str:
        esquema = "https" if self._cert else "http"
        return f"{esquema}://127.0.0.1:{self.puerto}"

    def crear_app(self) -> web.Application:
        app = web.Application(middlewares=[self._registrar], client_max_size=16 * 1024 * 1024)
        app.router.add_get("/config.js", self._config_js)
        app.router.add_post("/auth/v1/token", self._token)
        app.router.add_get("/rest/v1/docs", self._get_docs)
        app.router.add_post("/rest/v1/docs", self._post_docs)
        app.router.add_post("/rest/v1/seguimiento", self._post_seguimiento)
        return app

    async def arrancar(self) -> "SitioFalso":
        """Starts on the running loop, on a free port of 127.0.0.1."""
        contexto = None
        if self._cert:
            contexto = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            contexto.load_cert_chain(self._cert, self._key)
        self._runner = web.AppRunner(self.crear_app(), access_log=None)
        await self._runner.setup()
        sitio = web.TCPSite(self._runner, "127.0.0.1", 0, ssl_context=contexto)
        await sitio.start()
        self.puerto = sitio._server.sockets[0].getsockname()[1]
        return self

    async def detener(self) -> None:
        if self._runner:
            await self._runner.cleanup()
            self._runner = None


    # ------------------------------------------------------------ the test's side

    def agregar_usuario(self, email: str, password: str, id: Optional[str] = None, confirmado: bool = True) -> str:
        with self._mu:
            u = _Usuario(id or str(uuid.uuid4()), email, password, confirmado)
            self.usuarios[email.lower()] = u
            return u.id

    def uid(self, email: str) -> str:
        with self._mu:
            return self.usuarios[email.lower()].id

    def _usuario_por_defecto(self, user: Optional[str]) -> str:
        """A user id from an id, an email, or None (the only user)."""
        with self._mu:
            if user is None:
                if len(self.usuarios) != 1:
                    raise ValueError("hay varios usuarios: di cuál")
                return next(iter(self.usuarios.values())).id
            u = self.usuarios.get(user.lower())
            return u.id if u else user

    def sembrar(self, id: str, data: Any, user: Optional[str] = None) -> None:
        """Stores a document for a user (id or email; None: the only user)."""
        with self._mu:
            self._docs[(self._usuario_por_defecto(user), id)] = copy.deepcopy(data)

    def doc(self, id: str, user: Optional[str] = None) -> Any:
        """A document's data as stored, or None."""
        with self._mu:
            return copy.deepcopy(self._docs.get((self._usuario_por_defecto(user), id)))

    def docs(self, user: Optional[str] = None) -> dict:
        """Every document of a user: id -> data."""
        with self._mu:
            uid = self._usuario_por_defecto(user)
            return {d: copy.deepcopy(v) for (u, d), v in self._docs.items() if u == uid}

    def seguimiento(self, id: Optional[str] = None) -> Any:
        """The tracking rows (id -> row), or one row."""
        with self._mu:
            if id is not None:
                return copy.deepcopy(self._seguimiento.get(id))
            return copy.deepcopy(self._seguimiento)

    def fallar(
        self,
        ruta: str,
        estado: Optional[int] = 500,
        cuerpo: str = "",
        *,
        tipo: str = "application/json",
        retraso: float = 0.0,
        veces: Optional[int] = 1,
        metodo: Optional[str] = None,
    ) -> None:
        """The next `veces` requests (None: all) whose path starts with `ruta`
        get this answer after `retraso` seconds; with estado None they are
        only delayed and then served normally."""
        with self._mu:
            self._fallos.append(Fallo(ruta, estado, cuerpo, tipo, retraso, veces, metodo))

    def quitar_fallos(self) -> None:
        with self._mu:
            self._fallos.clear()

    def caducar_accesos(self) -> None:
        """Every access token given so far stops being accepted (401)."""
        with self._mu:
            self._accesos.clear()

    def revocar_refrescos(self) -> None:
        """Every refresh token given so far stops working."""
        with self._mu:
            self._usados.update(self._refrescos)
            self._refrescos.clear()

    def dar_refresco(self, token: str, user: Optional[str] = None) -> None:
        """Makes `token` a working refresh token of a user, as if the site
        had issued it in an earlier sign-in (a saved session)."""
        with self._mu:
            self._refrescos[token] = self._usuario_por_defecto(user)

    def refresco_vigente(self, user: Optional[str] = None) -> Optional[str]:
        """The refresh token that works now for a user, if any."""
        with self._mu:
            uid = self._usuario_por_defecto(user)
            vigentes = [t for t, u in self._refrescos.items() if u == uid]
            return vigentes[-1] if vigentes else None

    def peticiones(self, ruta: Optional[str] = None, metodo: Optional[str] = None) -> list[Peticion]:
        """The requests so far, optionally those whose path starts with `ruta`."""
        with self._mu:
            return [
                p
                for p in self._peticiones
                if (ruta is None or p.ruta.startswith(ruta)) and (metodo is None or p.metodo == metodo)
            ]

    def esperar(self, condicion: Callable[["SitioFalso"], Any], limite: float = 10.0, paso: float = 0.05) -> Any:
        """Polls `condicion(self)` until it gives a true value (returned) or
        `limite` seconds pass (AssertionError)."""
        fin = time.monotonic() + limite
        while True:
            r = condicion(self)
            if r:
                return r
            if time.monotonic() > fin:
                raise AssertionError("el sitio falso no vio lo esperado a tiempo")
            time.sleep(paso)

    # ------------------------------------------------------------- the server

    @web.middleware
    async def _registrar(self, request: web.Request, handler):
        cuerpo = await request.read()
        p = Peticion(
            metodo=request.method,
            ruta=request.path,
            consulta=request.query_string,
            query={k: v for k, v in request.query.items()},
            cabeceras={k.lower(): v for k, v in request.headers.items()},
            cuerpo=cuerpo.decode("utf-8", "replace"),
        )
        with self._mu:
            # The protocol object is kept so that its id is never reused.
            proto, n = self._conexiones.get(id(request.protocol), (request.protocol, 0))
            self._conexiones[id(request.protocol)] = (proto, n + 1)
            p.reiniciada = self.reiniciar_reusadas and n > 0 and request.path.startswith("/rest/v1/")
            self._peticiones.append(p)
        if p.reiniciada:
            sock = request.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            request.transport.abort()
            raise asyncio.CancelledError()
        with self._mu:
            fallo = None
            for f in self._fallos:
                if request.path.startswith(f.ruta) and (f.metodo is None or f.metodo == request.method):
                    fallo = f
                    if f.veces is not None:
                        f.veces -= 1
                        if f.veces <= 0:
                            self._fallos.remove(f)
                    break
        if fallo:
            if fallo.retraso:
                await asyncio.sleep(fallo.retraso)
            if fallo.estado is not None:
                return web.Response(status=fallo.estado, text=fallo.cuerpo, content_type=fallo.tipo)
        return await handler(request)

    async def _config_js(self, request: web.Request) -> web.Response:
        if self.config_js is not None:
            texto = self.config_js.replace("{url}", self.url).replace("{key}", self.anon_key)
        else:
            lineas = [
                "window.FORJADEX_CONFIG = {",
                f'  SUPABASE_URL: "{self.url}/",',
                f"  SUPABASE_ANON_KEY: '{self.anon_key}',",
            ]
            if self.app_name is not None:
                lineas.append(f'  APP_NAME: "{self.app_name}",')
            lineas.append("};")
            texto = "\n".join(lineas) + "\n"
        return web.Response(text=texto, content_type="application/javascript")

    def _rechazo_auth(self, estado: int, codigo: str, texto: str) -> web.Response:
        if self.errores_antiguos:
            cuerpo = {"error": "invalid_grant", "error_description": texto}
        else:
            cuerpo = {"code": estado, "error_code": codigo, "msg": texto}
        return web.json_response(cuerpo, status=estado)

    def _emitir(self, u: _Usuario) -> dict:
        """New access and refresh tokens for `u` (holding _mu)."""
        acceso = "acc-" + secrets.token_urlsafe(18)
        refresco = "ref-" + secrets.token_urlsafe(12)
        self._accesos[acceso] = (u.id, time.monotonic() + self.expires_in)
        self._refrescos[refresco] = u.id
        return {
            "access_token": acceso,
            "token_type": "bearer",
            "expires_in": self.expires_in,
            "expires_at": int(time.time()) + self.expires_in,
            "refresh_token": refresco,
            "user": {"id": u.id, "aud": "authenticated", "role": "authenticated", "email": u.email},
        }

    def _apikey_mala(self, request: web.Request) -> Optional[web.Response]:
        if request.headers.get("apikey") != self.anon_key:
            return web.json_response(
                {"message": "No API key found in request", "hint": "No `apikey` request header or url param was found."},
                status=401,
            )
        return None

    async def _token(self, request: web.Request) -> web.Response:
        if (r := self._apikey_mala(request)) is not None:
            return r
        grant = request.query.get("grant_type", "")
        try:
            cuerpo = json.loads(await request.text())
        except ValueError:
            cuerpo = None
        if not isinstance(cuerpo, dict):
            return self._rechazo_auth(400, "bad_json", "Could not parse request body as JSON")
        with self._mu:
            if grant == "password":
                u = self.usuarios.get(str(cuerpo.get("email", "")).lower())
                if u is None or cuerpo.get("password") != u.password:
                    return self._rechazo_auth(400, "invalid_credentials", "Invalid login credentials")
                if not u.confirmado:
                    return self._rechazo_auth(400, "email_not_confirmed", "Email not confirmed")
                return web.json_response(self._emitir(u))
            if grant == "refresh_token":
                t = str(cuerpo.get("refresh_token", ""))
                if t in self._usados:
                    return self._rechazo_auth(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used")
                uid = self._refrescos.pop(t, None)
                if uid is None:
                    return self._rechazo_auth(
                        400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found"
                    )
                self._usados.add(t)
                u = next(u for u in self.usuarios.values() if u.id == uid)
                return web.json_response(self._emitir(u))
        return self._rechazo_auth(400, "unsupported_grant_type", "unsupported_grant_type")

    def _usuario_rest(self, request: web.Request) -> tuple[Optional[str], Optional[web.Response]]:
        if (r := self._apikey_mala(request)) is not None:
            return None, r
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None, web.json_response({"message": "JWT is missing", "code": "PGRST301"}, status=401)
        with self._mu:
            entrada = self._accesos.get(auth[len("Bearer "):])
        if entrada is None:
            return None, web.json_response({"message": "JWT invalid", "code": "PGRST301"}, status=401)
        uid, vence = entrada
        if time.monotonic() >= vence:
            return None, web.json_response({"message": "JWT expired", "code": "PGRST301"}, status=401)
        return uid, None

    async def _get_docs(self, request: web.Request) -> web.Response:
        uid, r = self._usuario_rest(request)
        if r is not None:
            return r
        filtro = request.query.get("id")
        if filtro is not None and not filtro.startswith("eq."):
            return web.json_response({"message": f'"failed to parse filter ({filtro})"', "code": "PGRST100"}, status=400)
        select = request.query.get("select", "*")
        with self._mu:
            filas = [
                {"user_id": u, "id": d, "data": copy.deepcopy(v)}
                for (u, d), v in self._docs.items()
                if u == uid and (filtro is None or d == filtro[3:])
            ]
        if select != "*":
            columnas = [c.strip() for c in select.split(",")]
            filas = [{c: f.get(c) for c in columnas} for f in filas]
        return web.json_response(filas)

    async def _leer_filas(self, request: web.Request) -> tuple[Optional[list], Optional[web.Response]]:
        try:
            cuerpo = json.loads(await request.text())
        except ValueError:
            return None, web.json_response({"message": "Empty or invalid json", "code": "PGRST102"}, status=400)
        filas = cuerpo if isinstance(cuerpo, list) else [cuerpo]
        if not all(isinstance(f, dict) for f in filas):
            return None, web.json_response({"message": "Empty or invalid json", "code": "PGRST102"}, status=400)
        return filas, None

    def _respuesta_escritura(self, request: web.Request, filas: list) -> web.Response:
        if "return=representation" in request.headers.get("Prefer", ""):
            return web.json_response(filas, status=201)
        return web.Response(status=201)

    def _rls(self, tabla: str) -> web.Response:
        return web.json_response(
            {"message": f'new row violates row-level security policy for table "{tabla}"', "code": "42501"},
            status=403,
        )

    def _duplicada(self, tabla: str) -> web.Response:
        return web.json_response(
            {"message": f'duplicate key value violates unique constraint "{tabla}_pkey"', "code": "23505"},
            status=409,
        )

    async def _post_docs(self, request: web.Request) -> web.Response:
        uid, r = self._usuario_rest(request)
        if r is not None:
            return r
        filas, r = await self._leer_filas(request)
        if r is not None:
            return r
        upsert = PREFER_UPSERT in request.headers.get("Prefer", "")
        conflicto = request.query.get("on_conflict", "")
        with self._mu:
            for f in filas:
                if f.get("user_id") != uid:
                    return self._rls("docs")
                if not isinstance(f.get("id"), str) or not f["id"]:
                    return web.json_response({"message": 'null value in column "id"', "code": "23502"}, status=400)
            for f in filas:
                clave = (uid, f["id"])
                if clave in self._docs and not (upsert and conflicto == "user_id,id"):
                    return self._duplicada("docs")
            for f in filas:
                self._docs[(uid, f["id"])] = copy.deepcopy(f.get("data"))
        return self._respuesta_escritura(request, filas)

    async def _post_seguimiento(self, request: web.Request) -> web.Response:
        uid, r = self._usuario_rest(request)
        if r is not None:
            return r
        filas, r = await self._leer_filas(request)
        if r is not None:
            return r
        upsert = PREFER_UPSERT in request.headers.get("Prefer", "")
        conflicto = request.query.get("on_conflict", "")
        with self._mu:
            for f in filas:
                if f.get("user_id") != uid:
                    return self._rls("seguimiento")
                previa = self._seguimiento.get(f.get("id"))
                if previa is not None:
                    if not (upsert and conflicto == "id"):
                        return self._duplicada("seguimiento")
                    if previa.get("user_id") != uid:
                        return self._rls("seguimiento")
            for f in filas:
                fila = {k: f.get(k) for k in ("id", "user_id", "iv", "ct")}
                fila["actualizado"] = datetime.datetime.now(datetime.timezone.utc).isoformat()
                self._seguimiento[f.get("id")] = fila
        return self._respuesta_escritura(request, filas)
