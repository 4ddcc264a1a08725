#pragma once
// The control page's request handler: the route table, the access rule and
// the JSON API, wired to the application.
#include "servidor/servidor_http.hpp"

namespace fjdx {

class App;

// The handler that serves "/", "/icono.svg" and the API under "/api/".
Manejador rutas(App& app);

}  // namespace fjdx
