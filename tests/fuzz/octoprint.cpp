// OctoPrint's two answers, "/api/job" then "/api/printer", as octoprint::leer
// reads them: a job that is not JSON ends the read, a printer answer that is
// not JSON counts as null. Further pairs follow as later polls, each with
// the previous poll's state word, as the driver keeps it.
#include "comun.hpp"
#include "drivers/octoprint.hpp"

using namespace fjdx;
using namespace fjdx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  auto docs = partes(texto(datos, n));
  std::string previo;
  for (std::size_t i = 0; i < docs.size(); i += 2) {
    auto job = leerJSON(docs[i]);
    if (!job) continue;
    Json printer;
    if (i + 1 < docs.size()) {
      auto p = leerJSON(docs[i + 1]);
      if (p) printer = std::move(*p);
    }
    Estado e = desdeOctoprint(*job, printer, previo);
    revisarEstado(e);
    previo = e.Estado;
  }
  return 0;
}
