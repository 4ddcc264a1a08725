// SUBSCRIBE at quality of service 0.
#include "mqtt/mqtt.hpp"

namespace fjdx {

asio::awaitable<Error> mqttCliente::suscribir(Ctx ctx, std::string_view filtro) {
  ++nextID_;  // 16 bits, wrapping; the first SUBSCRIBE carries 2
  std::string b;
  b.push_back(static_cast<char>(nextID_ >> 8));
  b.push_back(static_cast<char>(nextID_ & 0xFF));
  b += mqttString(filtro);
  b.push_back(0);  // requested quality of service
  co_return co_await enviar(ctx, mqtt::SUBSCRIBE, b);
}

}  // namespace fjdx
