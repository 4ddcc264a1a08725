// The bytes a broker sends, read by the program's own MQTT client: the
// listener (escuchar, with leerPaquete under it) runs over an in-memory
// stream on a small io_context, and every PUBLISH goes to the Bambu Lab
// report handler's merge and mapping. The first input byte sets how many
// bytes each read may return, so packets also arrive cut at every place.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "comun.hpp"
#include "drivers/bambu.hpp"
#include "mqtt/mqtt.hpp"

using namespace fjdx;
using namespace fjdx::fuzz;

namespace {

// The broker's bytes, handed out `trozo` at a time; then EOF. What the
// client writes (a PUBACK per message of quality of service 1) must be a
// whole PUBACK packet.
class FlujoMemoria : public Flujo {
 public:
  FlujoMemoria(std::string_view datos, std::size_t trozo) : datos_(datos), trozo_(trozo) {}

  asio::awaitable<Res<std::size_t>> leerAlgo(Ctx, char* p, std::size_t n, Instante) override {
    if (cerrado_ || datos_.empty()) co_return falla(Error::nuevo("EOF", Fallo::cerrada));
    std::size_t k = std::min({n, trozo_, datos_.size()});
    std::memcpy(p, datos_.data(), k);
    datos_.remove_prefix(k);
    co_return k;
  }
  asio::awaitable<Error> escribir(Ctx, std::string_view d, std::chrono::steady_clock::duration) override {
    EXIGIR(d.size() == 4 && static_cast<unsigned char>(d[0]) == mqtt::PUBACK && d[1] == 2);
    co_return Error();
  }
  void cerrar() override { cerrado_ = true; }

 private:
  std::string_view datos_;
  std::size_t trozo_;
  bool cerrado_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  if (n == 0) return 0;
  const std::size_t trozo = datos[0] == 0 ? std::size_t(-1) : datos[0];
  std::string_view bytes = texto(datos + 1, n - 1);

  asio::io_context ioc;
  Ctx ctx = Contexto::raiz(ioc);
  auto cli = std::make_shared<mqttCliente>(ioc, std::make_unique<FlujoMemoria>(bytes, trozo), TiemposMQTT{});
  Json raw = Json::object();
  std::size_t mensajes = 0;
  ManejadorMQTT manejador = [&](std::string tema, std::string carga) -> asio::awaitable<void> {
    ++mensajes;
    EXIGIR(tema.size() + carga.size() <= bytes.size());
    if (mezclarBambu(raw, carga)) revisarEstado(desdeBambu(raw));
    co_return;
  };
  std::optional<Error> fin;
  asio::co_spawn(ioc, cli->escuchar(ctx, std::move(manejador)),
                 [&](std::exception_ptr ex, Error e) {
                   EXIGIR(!ex);
                   fin = std::move(e);
                 });
  ioc.run();
  // The listener ends only on a failure, and says which.
  EXIGIR(fin.has_value() && *fin);
  return 0;
}
