// A "WWW-Authenticate" value read by parseDigest, stored as the challenge
// and answered with an Authorization header, as a PrusaLink poll does.
#include <cctype>

#include "comun.hpp"
#include "digest/digest.hpp"

using namespace fjdx;
using namespace fjdx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  auto reto = parseDigest(texto(datos, n));
  for (const auto& [nombre, valor] : reto)
    for (char c : nombre) EXIGIR(!std::isupper(static_cast<unsigned char>(c)));

  digest d("maker", "clave");
  d.guardar(reto);
  std::string h = d.cabecera("GET", "/api/v1/status", "0a4f113b");
  // Our own header read as a challenge gives back the realm and nonce we
  // were given, when no echoed value holds a quote (values are sent quoted,
  // without escapes, as the server gave them: an opaque with a quote in it
  // spills into the following parameters, which only that server reads).
  auto de = [&](const char* k) {
    auto it = reto.find(k);
    return it == reto.end() ? std::string() : it->second;
  };
  const std::string realm = de("realm"), nonce = de("nonce"), opaque = de("opaque");
  if ((realm + nonce + opaque).find('"') == std::string::npos) {
    auto eco = parseDigest(h);
    EXIGIR(eco["realm"] == realm);
    EXIGIR(eco["nonce"] == nonce);
    EXIGIR(eco["response"].size() == 32);
  }
  return 0;
}
