#pragma once
// The access rule of the control API.
//
// permitido() is pure: it judges one request against the program's mode and
// access code, with no locks and no side effects, so every case can be tested
// on its own. conAcceso() wraps an endpoint with it: a first "no" is answered
// 403 {"error":"No permitido"}, a second "no" 401 {"error":"Escribe el código
// de acceso","necesitaCodigo":true}, and only a request that passes both
// reaches the endpoint. The wrapper reads the mode and the code from the application.
#include <string>
#include <string_view>

#include "servidor/servidor_http.hpp"

namespace fjdx {

class App;

struct Acceso {
  bool permitido = false;  // passes the locality and "X-FJDX" checks
  bool codigoOk = false;   // carries the right access code, or needs none
};

// The Host header's name without its port: "localhost:7731" → "localhost",
// "[::1]:7731" → "::1"; a value that is not host:port is taken whole.
std::string nombreHost(std::string_view host);

// A request is local when its host name is exactly "localhost", "127.0.0.1"
// or "::1" AND it comes from a loopback address.
bool esLocal(const PeticionCtl& r);

// The rule: outside network mode only local requests pass; every request
// must carry "X-FJDX: 1"; in network mode a request that is not local must
// carry "X-Codigo" equal to `codigo`.
Acceso permitido(const PeticionCtl& r, bool red, std::string_view codigo);

// The endpoint `h` behind the access rule.
Manejador conAcceso(App& app, Manejador h);

// The server's gatekeeper: judges every "/api/" request by the same rule from
// its headers alone, so a stranger's request is answered without its body
// being read. In network mode it also brakes code guessing (see Freno): an
// address that keeps sending wrong codes gets 429 {"error": kDemasiados}
// with Retry-After, even for the right code, until its pause ends. Every
// request that must present the code is braked, loopback included (a
// rebinding page in this computer's browser); a local request, which needs
// no code, is never braked and never counts.
inline constexpr const char* kDemasiados =
    "Demasiados códigos incorrectos desde este equipo. Espera unos minutos y vuelve a intentarlo.";
Portero porteria(App& app);

}  // namespace fjdx
