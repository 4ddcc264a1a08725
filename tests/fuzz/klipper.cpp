// Moonraker's object query, as klipper::leer reads it: the answer must be
// {"result":{"status":{...}}}, and the status object goes to desdeKlipper.
// desdeKlipper promises to map any value, so it gets the whole answer too.
#include "comun.hpp"
#include "comun/campos.hpp"
#include "drivers/klipper.hpp"

using namespace fjdx;
using namespace fjdx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  auto r = leerJSON(texto(datos, n));
  if (!r) return 0;
  const Json& status = campo(campo(*r, "result"), "status");
  revisarEstado(desdeKlipper(status));
  revisarEstado(desdeKlipper(*r));
  return 0;
}
