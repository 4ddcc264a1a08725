// PUBLISH at quality of service 0: no identifier, no retain, no duplicate.
#include "mqtt/mqtt.hpp"

namespace fjdx {

asio::awaitable<Error> mqttCliente::publicar(Ctx ctx, std::string_view tema, std::string_view carga) {
  std::string b = mqttString(tema);
  b += carga;
  co_return co_await enviar(ctx, mqtt::PUBLISH, b);
}

}  // namespace fjdx
