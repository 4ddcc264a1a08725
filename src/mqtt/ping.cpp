// PINGREQ: keeps the connection alive; its PINGRESP is dropped by escuchar.
#include "mqtt/mqtt.hpp"

namespace fjdx {

asio::awaitable<Error> mqttCliente::ping(Ctx ctx) { co_return co_await enviar(ctx, mqtt::PINGREQ, std::string_view()); }

}  // namespace fjdx
