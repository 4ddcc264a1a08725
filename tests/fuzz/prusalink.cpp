// PrusaLink's status answer and, when one follows, its job answer, as
// prusalink::leer reads them.
#include "comun.hpp"
#include "drivers/prusalink.hpp"

using namespace fjdx;
using namespace fjdx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  auto docs = partes(texto(datos, n));
  auto status = leerJSON(docs[0]);
  if (!status) return 0;
  Json job;
  if (docs.size() > 1) {
    auto j = leerJSON(docs[1]);
    if (j) job = std::move(*j);
  }
  revisarEstado(desdePrusa(*status, job));
  revisarEstado(desdePrusa(*status));
  return 0;
}
