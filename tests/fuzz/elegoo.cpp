// The status messages of an Elegoo (SDCP) session: the Status object is the
// top-level "Status" when it has members, else "Data"."Status", as the
// driver picks it; desdeElegoo maps it.
#include "comun.hpp"
#include "comun/campos.hpp"
#include "drivers/elegoo.hpp"

using namespace fjdx;
using namespace fjdx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  auto j = leerJSON(texto(datos, n));
  if (!j) return 0;
  const Json& arriba = campo(*j, "Status");
  const Json& status = arriba.is_object() && !arriba.empty() ? arriba : mapa(campo(mapa(campo(*j, "Data")), "Status"));
  revisarEstado(desdeElegoo(status));
  revisarEstado(desdeElegoo(*j));
  return 0;
}
