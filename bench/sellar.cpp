// Cost of sealing a customer's tracking record against the key derivation
// alone. The 60,000 PBKDF2 iterations are the price of the record's secrecy
// and dominate by design; everything else sealing does (picking the fields,
// JSON, AES-GCM, Base64) should stay within about a tenth of it, which the
// two figures side by side show.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "../tests/unit/util.hpp"
#include "nube/crypto_pool.hpp"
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

// While a key derivation runs off the io thread (as Sellar does it), the io
// thread keeps serving other printers: here a stream of 1 ms waits stands
// for their uploads, and the counter reports the worst extra delay any of
// them saw. Had the derivation run on the io thread, that delay would be the
// derivation's whole time (tens of milliseconds).
void BM_subidaDuranteSellado(benchmark::State& st) {
  namespace asio = boost::asio;
  using namespace std::chrono;
  asio::io_context ioc;
  const std::string id = fjdx::segID("Q7-AB12-XY");
  double peor = 0;
  for (auto _ : st) {
    bool fin = false;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      auto derivar = [id] { return fjdx::segClave("Q7-AB12-XY", id); };
      auto clave = co_await fjdx::fueraDelHilo(std::move(derivar));
      benchmark::DoNotOptimize(clave);
      fin = true;
    }, asio::detached);
    fjdx::prueba::correr(ioc, [&]() -> asio::awaitable<void> {
      asio::steady_timer t(ioc);
      while (!fin) {
        auto antes = steady_clock::now();
        t.expires_after(milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
        peor = std::max(peor, duration<double, std::milli>(steady_clock::now() - antes).count() - 1);
      }
    }());
  }
  st.counters["peor_retraso_ms"] = peor;
}
BENCHMARK(BM_subidaDuranteSellado)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
