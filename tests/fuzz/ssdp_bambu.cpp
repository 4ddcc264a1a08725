// A datagram heard by the Bambu Lab search: esBusquedaSSDP and
// parseSSDPBambu, with and without a known sender.
#include "comun.hpp"
#include "comun/texto.hpp"
#include "descubrir/bambu.hpp"

using namespace fjdx;
using namespace fjdx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  std::string_view t = texto(datos, n);
  (void)esBusquedaSSDP(t);
  const bool menciona = contiene(minusculas(t), "bambu");
  for (std::string_view remitente : {std::string_view(), std::string_view("192.0.2.7")}) {
    auto [e, hay] = parseSSDPBambu(t, remitente);
    EXIGIR(hay == !e.IP.empty());
    if (!menciona) {
      EXIGIR(!hay && e == Encontrada{});
      continue;
    }
    EXIGIR(e.Tipo == "bambu" && !e.Nombre.empty());
    if (!remitente.empty()) EXIGIR(hay);
    (void)aTexto(aJson(e));
  }
  return 0;
}
