// The site's configuration and the account's tokens: leerConfigWeb, token,
// Entrar, Reanudar and acceso.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "comun/texto.hpp"
#include "comun/campos.hpp"
#include "nube/nube.hpp"
#include "red/timbre.hpp"

namespace fjdx {

using namespace std::chrono_literals;

const Error& errSesionCaducada() {
  static const Error e = Error::nuevo("la sesión ha caducado: vuelve a entrar con tu email y contraseña");
  return e;
}

namespace {

std::string sinBarrasFinales(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// "/config.js" is a small script; a site that sends more is not read further.
constexpr std::size_t kMaxConfig = 1024 * 1024;
// Every request to the project: 15 s, and documents of up to 8 MiB.
constexpr auto kLimite = 15s;
constexpr std::size_t kMaxRespuesta = 8 * 1024 * 1024;

// The token endpoint's answer. Read tolerantly: an answer that is not JSON, or
// a key of the wrong type, leaves the field empty.
struct RespToken {
  std::string Access, Refresh;
  long long ExpiresIn = 0;
  std::string UserID, UserEmail;
  std::string ErrorDesc, Msg, Code;
};

RespToken leerRespToken(std::string_view cuerpo) {
  RespToken t;
  auto j = leerValor(cuerpo);
  if (!j || !j->is_object()) return t;
  (void)leerTexto(*j, "access_token", t.Access);
  (void)leerTexto(*j, "refresh_token", t.Refresh);
  if (const Json* v = buscarClave(*j, "expires_in"); v && v->is_number()) {
    // Ten years at most, so that the expiry time cannot overflow the clock.
    constexpr double kTope = 10.0 * 365 * 24 * 3600;
    t.ExpiresIn = static_cast<long long>(std::clamp(num(*v), -kTope, kTope));
  }
  if (const Json* u = buscarClave(*j, "user"); u && u->is_object()) {
    (void)leerTexto(*u, "id", t.UserID);
    (void)leerTexto(*u, "email", t.UserEmail);
  }
  (void)leerTexto(*j, "error_description", t.ErrorDesc);
  (void)leerTexto(*j, "msg", t.Msg);
  (void)leerTexto(*j, "error_code", t.Code);
  return t;
}

}  // namespace

std::map<std::string, std::string> clavesConfig(std::string_view js) {
  static const re2::RE2 patron(R"re((?m)(\w+)\s*:\s*["']([^"']*)["'])re");
  std::map<std::string, std::string> claves;
  re2::StringPiece resto(js.data(), js.size());
  std::string clave, valor;
  while (re2::RE2::FindAndConsume(&resto, patron, &clave, &valor)) claves.emplace(clave, valor);
  return claves;
}

asio::awaitable<Res<std::shared_ptr<Nube>>> leerConfigWeb(Ctx ctx, std::string site) {
  std::string s = sinBarrasFinales(recortar(site));
  if (s.empty()) co_return falla("falta la dirección de tu taller online");
  if (!empiezaPor(s, "http://") && !empiezaPor(s, "https://")) s = "https://" + s;

  PeticionHTTP p;
  p.url = s + "/config.js";
  // An address the client cannot even parse (a space in the host…) comes back
  // here as an ordinary error, like an unreachable one.
  auto r = co_await ClienteHTTP(kLimite, kMaxConfig).hacer(ctx, std::move(p));
  if (!r) co_return falla(Error::envolver(fmt::format("no encuentro tu web en {} ({})", s, r.error().texto()), r.error()));
  if (r->estado != 200)
    co_return falla(Error::http(r->estado, fmt::format("no encuentro tu web en {} (HTTP {})", s, r->estado)));

  auto claves = clavesConfig(r->cuerpo);
  // Every later request goes to the project through one pool of kept-alive
  // connections.
  auto n = std::make_shared<Nube>(ClienteHTTP(kLimite, kMaxRespuesta, Reuso{}));
  n->Site = s;
  n->URL = sinBarrasFinales(claves["SUPABASE_URL"]);
  n->Key = claves["SUPABASE_ANON_KEY"];
  n->App = claves["APP_NAME"].empty() ? std::string("Forjadex") : claves["APP_NAME"];
  if (n->URL.empty() || n->Key.empty()) co_return falla("tu web todavía no tiene configurada la base de datos");
  co_return n;
}

Nube::~Nube() { Cerrar(); }

void Nube::Cerrar() {
  http_.cerrar();
  claves_.olvidar();
}

asio::awaitable<Error> Nube::token(Ctx ctx, std::string grant, Json cuerpo) {
  PeticionHTTP p;
  p.metodo = "POST";
  p.url = URL + "/auth/v1/token?grant_type=" + grant;
  p.cabeceras = {{"apikey", Key}, {"Content-Type", "application/json"}};
  p.cuerpo = aTexto(cuerpo);
  auto r = co_await http_.hacer(std::move(ctx), std::move(p));
  if (!r) co_return Error::envolver(fmt::format("sin conexión con tu cuenta ({})", r.error().texto()), r.error());

  RespToken t = leerRespToken(r->cuerpo);
  if (r->estado == 200 && !t.Access.empty()) {
    decltype(onRefresh) aviso;
    {
      std::lock_guard l(mu);
      access_ = t.Access;
      refresh_ = t.Refresh;
      uid_ = t.UserID;
      email_ = t.UserEmail;
      caduca_ = ahora() + std::chrono::seconds(t.ExpiresIn - 60);
      aviso = onRefresh;
    }
    // Outside mu: the callback takes the application's own lock.
    if (aviso) aviso(t.Refresh, t.UserEmail);
    co_return Error();
  }

  // Refused: the stored tokens stay as they were.
  std::string servidor = t.ErrorDesc + t.Msg;
  std::string minus = minusculas(servidor);
  if (contiene(minus, "invalid") && grant == "password") co_return Error::nuevo("email o contraseña incorrectos");
  if (contiene(minus, "not confirmed"))
    co_return Error::nuevo("todavía no has confirmado tu email: busca el correo de confirmación");
  if (grant == "refresh_token") co_return errSesionCaducada();
  co_return Error::http(r->estado, servidor.empty() ? std::string() : acotar(servidor));
}

asio::awaitable<Error> Nube::Reanudar(Ctx ctx, std::string refresh) {
  Json cuerpo = {{"refresh_token", std::move(refresh)}};
  co_return co_await token(std::move(ctx), "refresh_token", std::move(cuerpo));
}

asio::awaitable<Error> Nube::Entrar(Ctx ctx, std::string email, std::string clave) {
  Json cuerpo = {{"email", recortar(email)}, {"password", std::move(clave)}};
  co_return co_await token(std::move(ctx), "password", std::move(cuerpo));
}

std::string Nube::Email() const {
  std::lock_guard l(mu);
  return email_;
}

std::string Nube::uid() const {
  std::lock_guard l(mu);
  return uid_;
}

// A refresh in flight. The task that found the token stale first sends the
// one request; those that come while it runs wait here for its outcome, each
// bounded by its own context. Everything runs on the io thread.
struct Nube::Renovacion {
  explicit Renovacion(asio::io_context& ioc) : fin(ioc) {}
  bool hecha = false;
  Error err;
  // The refresh failed only because the context of the task that sent it
  // ended; the waiters still alive try again themselves.
  bool abandonada = false;
  Timbre fin;  // ended with the refresh, releasing every waiter

  void terminar(Error e, bool porSuContexto) {
    hecha = true;
    err = std::move(e);
    abandonada = porSuContexto;
    fin.terminar();
  }
};

Nube::Sesion Nube::sesion() const {
  std::lock_guard l(mu);
  return Sesion{access_, refresh_, caduca_, enCurso_};
}

std::string Nube::accesoActual() const {
  std::lock_guard l(mu);
  return access_;
}

asio::awaitable<Res<std::string>> Nube::acceso(Ctx ctx) {
  for (;;) {
    Sesion s = sesion();
    if (!s.access.empty() && ahora() < s.caduca) co_return s.access;
    if (s.renovando) {
      // Someone is refreshing right now: a second request with the same
      // refresh token could be refused (the project rotates them).
      auto r = co_await esperarRenovacion(ctx, s.renovando);
      if (r) co_return std::move(*r);
      continue;
    }
    if (s.refresh.empty()) co_return falla(errSesionCaducada());
    co_return co_await renovar(ctx, std::move(s.refresh));
  }
}

asio::awaitable<std::optional<Res<std::string>>> Nube::esperarRenovacion(Ctx ctx,
                                                                         std::shared_ptr<Renovacion> ren) {
  co_await ren->fin.esperar(ctx);
  if (!ren->hecha) co_return falla(ctx->error());
  if (ren->abandonada) co_return std::nullopt;
  if (ren->err) co_return falla(ren->err);
  co_return accesoActual();
}

asio::awaitable<Res<std::string>> Nube::renovar(Ctx ctx, std::string refresh) {
  auto nueva = std::make_shared<Renovacion>(ctx->ioc());
  {
    std::lock_guard l(mu);
    enCurso_ = nueva;
  }
  // Whatever way this coroutine leaves (even destroyed while suspended), the
  // waiters are released and the next caller may refresh again.
  struct Cierre {
    Nube* n;
    std::shared_ptr<Renovacion> r;
    ~Cierre() {
      {
        std::lock_guard l(n->mu);
        if (n->enCurso_ == r) n->enCurso_.reset();
      }
      if (!r->hecha) r->terminar(errCancelado(), true);
    }
  } cierre{this, nueva};

  Json cuerpo = {{"refresh_token", std::move(refresh)}};
  Error e = co_await token(ctx, "refresh_token", std::move(cuerpo));
  bool porSuContexto = e && ctx->terminado() && (e.fallo() == Fallo::cancelado || e.fallo() == Fallo::plazo);
  nueva->terminar(e, porSuContexto);
  if (e) co_return falla(e);
  co_return accesoActual();
}

}  // namespace fjdx
