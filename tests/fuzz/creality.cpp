// The messages of a Creality WebSocket session: each JSON object's members
// replace the kept ones whole, and the kept values are mapped after each,
// as creality::sesion does (it keeps only the members it reads; keeping
// every member gives desdeCreality more to be confused by).
#include "comun.hpp"
#include "drivers/creality.hpp"

using namespace fjdx;
using namespace fjdx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  Json raw = Json::object();
  for (std::string_view m : partes(texto(datos, n))) {
    auto j = leerJSON(m);
    if (!j) continue;
    revisarEstado(desdeCreality(*j));  // promised for any value
    if (!j->is_object()) continue;
    for (auto it = j->begin(); it != j->end(); ++it) raw[it.key()] = it.value();
    revisarEstado(desdeCreality(raw));
  }
  return 0;
}
