// The site's "/config.js", read by clavesConfig for the project's address,
// key and application name.
#include <cctype>

#include "comun.hpp"
#include "nube/nube.hpp"

using namespace fjdx;
using namespace fjdx::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  std::string_view t = texto(datos, n);
  auto claves = clavesConfig(t);
  for (const auto& [k, v] : claves) {
    EXIGIR(!k.empty());
    for (char c : k) EXIGIR(std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    EXIGIR(v.find_first_of("\"'") == std::string::npos);
    EXIGIR(k.size() + v.size() + 3 <= t.size());
  }
  return 0;
}
