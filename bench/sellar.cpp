// Cost of sealing a customer's tracking record against the key derivation
// alone. The 60,000 PBKDF2 iterations are the price of the record's secrecy
// and dominate by design; everything else sealing does (picking the fields,
// JSON, AES-GCM, Base64) should stay within about a tenth of it, which the
// two figures side by side show.
#include <benchmark/benchmark.h>

#include "seg/seguimiento.hpp"

namespace {

using fjdx::Json;

// A busy but realistic order: pieces, a long news list and a print running.
Json pedidoDePrueba() {
  Json p = {{"code", "Q7-AB12-XY"}, {"cliente", "Ana Pérez"}, {"numero", 1042},
            {"estado", "fabricando"}, {"entrega", "envío"}, {"actualizado", "2024-05-02T10:00:05Z"},
            {"piezas", {{{"n", "tapa"}, {"t", 4}, {"h", 1}}, "2 × caja", "12 x tornillo"}},
            {"impresion", {{"pieza", "tapa"}, {"pct", 37.5}, {"real", true}, {"actualizado", "2024-05-02T10:00:00Z"}}}};
  for (int i = 0; i < 60; ++i)
    p["novedades"].push_back({{"f", 1714550400 + i}, {"txt", "Novedad número " + std::to_string(i)}});
  return p;
}

void BM_segClave(benchmark::State& st) {
  const std::string id = fjdx::segID("Q7-AB12-XY");
  for (auto _ : st) {
    auto clave = fjdx::segClave("Q7-AB12-XY", id);
    if (!clave) st.SkipWithError(clave.error().texto().c_str());
    benchmark::DoNotOptimize(clave);
  }
}
BENCHMARK(BM_segClave)->Unit(benchmark::kMillisecond);

// What the site client does per update: the record from the order, then the seal.
void BM_segSellar(benchmark::State& st) {
  const Json pedido = pedidoDePrueba();
  for (auto _ : st) {
    auto s = fjdx::segSellar("Q7-AB12-XY", fjdx::camposCliente(pedido));
    if (!s) st.SkipWithError(s.error().texto().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_segSellar)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
