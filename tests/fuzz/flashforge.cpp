// The reply to Flashforge's POST "/detail", as flashforge::leer reads it: the
// first JSON value of the body, an object whose "code" is 0, then its
// "detail" object mapped.
#include "comun.hpp"
#include "comun/campos.hpp"
#include "drivers/flashforge.hpp"

using namespace fjdx;
using namespace fjdx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  auto j = leerValor(texto(datos, n));
  if (!j || !j->is_object()) return 0;
  if (num(campo(*j, "code")) != 0) {
    (void)str(campo(*j, "message"));  // the printer's own words go into the error
    return 0;
  }
  revisarEstado(desdeFlashforge(campo(*j, "detail")));
  revisarEstado(desdeFlashforge(*j));
  return 0;
}
