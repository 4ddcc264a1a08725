#pragma once
// What every fuzz target shares: the input as text, the split of one input
// into several documents, and the checks of what a mapping promises.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "comun/json.hpp"
#include "comun/tipos.hpp"

namespace fjdx::fuzz {

// A broken promise: said on stderr, then abort(), which libFuzzer reports as
// a crash and saves the input.
#define EXIGIR(cond)                                                              \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: no se cumple: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

inline std::string_view texto(const std::uint8_t* datos, std::size_t n) {
  return {reinterpret_cast<const char*>(datos), n};
}

// Targets that read several answers in a row take them from one input, one
// after the other, separated by a line "----" (a line no JSON document can
// hold outside a text, so seeds stay readable).
inline std::vector<std::string_view> partes(std::string_view t) {
  constexpr std::string_view kSep = "\n----\n";
  std::vector<std::string_view> v;
  for (;;) {
    auto p = t.find(kSep);
    if (p == std::string_view::npos) break;
    v.push_back(t.substr(0, p));
    t.remove_prefix(p + kSep.size());
  }
  v.push_back(t);
  return v;
}

// What every status from a printer mapping promises: one of the six states,
// a percentage within 0..100, finite temperatures, and a JSON form that
// reads back as the same status (what the site stores is what was mapped).
inline void revisarEstado(const Estado& e) {
  EXIGIR(e.Estado == "printing" || e.Estado == "paused" || e.Estado == "finish" ||
         e.Estado == "failed" || e.Estado == "idle" || e.Estado == "offline");
  EXIGIR(std::isfinite(e.Pct) && e.Pct >= 0 && e.Pct <= 100);
  EXIGIR(std::isfinite(e.TBoq) && std::isfinite(e.TCama));
  auto j = leerJSON(aTexto(aJson(e)));
  EXIGIR(j.has_value());
  Estado otra;
  EXIGIR(!desdeJson(*j, otra));
  EXIGIR(otra == e);
}

}  // namespace fjdx::fuzz
