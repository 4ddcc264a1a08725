// Disconnecting: DISCONNECT, then close, whatever happens.
#include "mqtt/mqtt.hpp"

namespace fjdx {

asio::awaitable<void> mqttCliente::cerrar() {
  // Its own short bound: a session that ends because its context ended
  // still says goodbye, and a peer that takes nothing cannot hold it.
  Ctx ctx = Contexto::conPlazo(Contexto::raiz(ioc_), std::chrono::seconds(1));
  co_await enviar(ctx, mqtt::DISCONNECT, std::string_view());
  cortar();
}

}  // namespace fjdx
