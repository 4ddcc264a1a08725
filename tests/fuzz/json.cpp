// The JSON readers every outside text goes through: leerJSON (a whole
// document) and leerValor (the first value of a stream), then aTexto of what
// they return. A value read must turn back into text without throwing, and
// that text must read back as the same value; an error stays a short text.
#include "comun.hpp"

using namespace fjdx;
using namespace fjdx::fuzz;

namespace {

void revisar(const Res<Json>& r) {
  if (!r) {
    EXIGIR(!r.error().texto().empty() && r.error().texto().size() <= 1024);
    return;
  }
  for (int sangria : {-1, 2}) {
    std::string s = aTexto(*r, sangria);
    auto otra = leerJSON(s);
    EXIGIR(otra.has_value());
    EXIGIR(*otra == *r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  std::string_view t = texto(datos, n);
  auto todo = leerJSON(t);
  auto primero = leerValor(t);
  revisar(todo);
  revisar(primero);
  // A whole document is also the first value of its own text.
  if (todo) {
    EXIGIR(primero.has_value());
    EXIGIR(*primero == *todo);
  }
  return 0;
}
