#pragma once
// Nube: the client of the workshop's online site and its Supabase project.
//
// leerConfigWeb reads the site's "/config.js" to learn the project's address,
// public key and application name. Then the caller sets onRefresh and calls
// Entrar (email and password) or Reanudar (a saved refresh token). After
// that every request (peticion, the documents of NubeAPI, GetDoc, PutDoc,
// Sellar) obtains a valid access token through acceso, which refreshes it within the
// last 60 seconds of its life or after the project refused it with a 401.
// Refreshes that are due at the same moment are merged into one request: the
// project rotates refresh tokens, and a second refresh with the same token
// could sign the user out.
//
// Requests share a small pool of kept-alive connections to the project (see
// ClienteHTTP and Reuso): at most four at once; beyond that they wait their
// turn, within their own 15-second limit. The customer records' keys are kept
// per order code (ClavesSeguimiento). Cerrar() closes the pool's connections
// and forgets the keys: the application calls it when the account signs out
// or is replaced, and the destructor does the same.
//
// Threading: io thread. mu guards the tokens, uid and email; it is never
// held during a request, and onRefresh is called after releasing it.
// Errors are the Spanish texts of the site's failures; errSesionCaducada is
// recognised by identity (Error::es).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/json.hpp"
#include "nube/nube_api.hpp"
#include "red/http.hpp"
#include "seg/claves.hpp"

namespace fjdx {

// "la sesión ha caducado: vuelve a entrar con tu email y contraseña"
const Error& errSesionCaducada();

class Nube : public NubeAPI {
 public:
  using Reloj = std::chrono::steady_clock;

  std::string Site;  // normalised site address (scheme, no trailing "/")
  std::string URL;   // the project's base address, no trailing "/"
  std::string Key;   // the project's public key ("apikey" header)
  std::string App;   // the site's application name, "Forjadex" by default

  // Called after every successful token answer with (refresh token, email).
  std::function<void(const std::string&, const std::string&)> onRefresh;
  // The clock of token expiry; tests replace it.
  std::function<Reloj::time_point()> ahora = [] { return Reloj::now(); };

  explicit Nube(ClienteHTTP http) : http_(http) {}
  ~Nube() override;

  // Closes the pooled connections and forgets the derived keys; later
  // requests still work, each on a connection of its own.
  void Cerrar();
  // How many record keys are kept (for tests).
  std::size_t clavesGuardadas() const { return claves_.cuantas(); }

  asio::awaitable<Error> token(Ctx ctx, std::string grant, Json cuerpo);
  asio::awaitable<Error> Reanudar(Ctx ctx, std::string refresh);
  asio::awaitable<Error> Entrar(Ctx ctx, std::string email, std::string clave);
  std::string Email() const;
  std::string uid() const;
  // The access token to send now, refreshed first when needed.
  asio::awaitable<Res<std::string>> acceso(Ctx ctx);

  // One authorised request to URL + ruta; JSON in, JSON out (8 MiB at most).
  // `repetible`: the request is an upsert, which a kept-alive connection the
  // site closed under it may send once more on a fresh one (see ClienteHTTP).
  asio::awaitable<Error> peticion(Ctx ctx, std::string metodo, std::string ruta, const Json* enviar,
                                  Cabeceras extra, Json* destino, bool repetible = false);

  // The site's documents (nube_docs.cpp): "e-<printer id>" for a status,
  // "x-prod" the plan ({"imps": {printer id: {"o" order, "u" units, "n"
  // piece}}}), an order by its id (its "impresion" holds the progress, its
  // "estado" is "fabricando" while in production), and "ajustes" with the
  // workshop's printers ("impresoras": [{"id", "nombre", …}]).
  asio::awaitable<Error> SubirEstado(Ctx ctx, EstadoImpresora e) override;
  asio::awaitable<Res<Plan>> LeerPlan(Ctx ctx) override;
  asio::awaitable<ResultadoPedido> ActualizarPedido(Ctx ctx, std::string pedido, AvancePedido a) override;
  // The last 200 entries of "impresoras" that are objects with a non-empty
  // "id" (a numeric id becomes its text).
  asio::awaitable<Res<std::vector<ImpresoraTaller>>> ImpresorasTaller(Ctx ctx) override;

  // The document's data (an object); nullopt when there is no such document.
  asio::awaitable<Res<std::optional<Json>>> GetDoc(Ctx ctx, std::string id);
  // Stores `v` as the document's data (insert or replace).
  asio::awaitable<Error> PutDoc(Ctx ctx, std::string id, Json v);
  // Writes the customer's encrypted tracking record for an order document.
  asio::awaitable<Error> Sellar(Ctx ctx, Json pedido);

 private:
  struct Renovacion;  // a refresh in flight, shared by everyone waiting on it
  // acceso's steps (nube_sesion.cpp).
  struct Sesion {
    std::string access, refresh;
    Reloj::time_point caduca;
    std::shared_ptr<Renovacion> renovando;
  };
  Sesion sesion() const;  // a copy, taken under mu
  std::string accesoActual() const;
  // The outcome of the refresh another task sends; nullopt when that task's
  // own context ended it, and the caller should look again.
  asio::awaitable<std::optional<Res<std::string>>> esperarRenovacion(Ctx ctx, std::shared_ptr<Renovacion> ren);
  // Sends the one refresh, with `refresh`, for everyone who waits on it.
  asio::awaitable<Res<std::string>> renovar(Ctx ctx, std::string refresh);

  ClienteHTTP http_;
  ClavesSeguimiento claves_;
  mutable std::mutex mu;
  std::string access_, refresh_, uid_, email_;
  Reloj::time_point caduca_{};
  std::shared_ptr<Renovacion> enCurso_;
};

// The entries key: "value" (or 'value') of a "/config.js" script, the first
// one of each key; the rest of the script is not read.
std::map<std::string, std::string> clavesConfig(std::string_view js);

// Reads "<site>/config.js" and returns a client that is not signed in yet.
asio::awaitable<Res<std::shared_ptr<Nube>>> leerConfigWeb(Ctx ctx, std::string site);

// d encoded as a URL query component (unreserved bytes kept, space as "+",
// everything else as %XX in upper case).
std::string codificarConsulta(std::string_view d);

}  // namespace fjdx
