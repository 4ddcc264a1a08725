// The reports of a Bambu Lab session: each payload merged into the kept
// status by mezclarBambu, and every merged status mapped by desdeBambu, as
// the driver's report handler does. A refused payload leaves the kept status
// as it was.
#include "comun.hpp"
#include "drivers/bambu.hpp"

using namespace fjdx;
using namespace fjdx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  Json raw = Json::object();
  for (std::string_view carga : partes(texto(datos, n))) {
    Json antes = raw;
    if (!mezclarBambu(raw, carga)) {
      EXIGIR(raw == antes);
      continue;
    }
    EXIGIR(raw.is_object());
    revisarEstado(desdeBambu(raw));
  }
  return 0;
}
