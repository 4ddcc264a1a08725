// Cost of one Klipper poll-and-map cycle: the mapping of a Moonraker answer
// alone, and a whole read (HTTP request to a loopback Moonraker, decoding,
// mapping) as the polling loop does it every 10 seconds per printer.
#include <benchmark/benchmark.h>

#include "../tests/unit/http_falso.hpp"
#include "../tests/unit/util.hpp"
#include "drivers/klipper.hpp"

namespace {

using namespace fjdx;

const char* kRespuesta =
    R"({"result":{"eventtime":1234.5,"status":{"print_stats":{"state":"printing","filename":"piezas/caja.gcode",)"
    R"("print_duration":3600.5,"message":"","info":{"current_layer":42,"total_layer":300}},)"
    R"("display_status":{"progress":0.4567,"message":null},"virtual_sdcard":{"progress":0.4501,"is_active":true},)"
    R"("extruder":{"temperature":214.83,"target":215.0},"heater_bed":{"temperature":59.91,"target":60.0}}}})";

void BM_desdeKlipper(benchmark::State& st) {
  const Json status = Json::parse(kRespuesta)["result"]["status"];
  for (auto _ : st) benchmark::DoNotOptimize(desdeKlipper(status));
}
BENCHMARK(BM_desdeKlipper);

void BM_leerKlipper(benchmark::State& st) {
  asio::io_context ioc;
  auto falso = prueba::HttpFalso::iniciar(ioc);
  falso->responder(kRespuesta);
  klipper k(ImpCfg{.ID = "1", .Tipo = "klipper", .IP = "127.0.0.1", .Puerto = falso->puerto()});
  auto raiz = Contexto::raiz(ioc);
  for (auto _ : st) {
    auto r = prueba::correr(ioc, k.leer(raiz));
    if (!r) {
      st.SkipWithError(r.error().texto().c_str());
      break;
    }
    falso->peticiones.clear();
  }
}
BENCHMARK(BM_leerKlipper)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
