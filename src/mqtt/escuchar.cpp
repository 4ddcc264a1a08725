// Listening: incoming PUBLISH packets to the handler, everything else dropped.
#include "mqtt/mqtt.hpp"

namespace fjdx {

asio::awaitable<Error> mqttCliente::escuchar(Ctx ctx, ManejadorMQTT manejador) {
  for (;;) {
    // A silent broker is a dead connection: the caller's pings keep a live
    // one busy well within this bound.
    auto r = co_await leerPaquete(ctx, Flujo::Instante::clock::now() + t_.escucha);
    if (!r) co_return r.error();
    const std::string& b = r->cuerpo;
    if (r->tipo() != mqtt::PUBLISH >> 4 || b.size() < 2) continue;
    const std::size_t largoTema = (static_cast<unsigned char>(b[0]) << 8) | static_cast<unsigned char>(b[1]);
    if (b.size() < largoTema + 2) continue;  // malformed: dropped, the connection stays
    std::string tema = b.substr(2, largoTema);
    std::size_t resto = 2 + largoTema;
    const int qos = (r->cabecera >> 1) & 0x03;
    if (qos != 0) {
      if (b.size() - resto < 2) continue;
      if (qos == 1) {
        // Acknowledged before handling; a failed acknowledgement shows up as
        // a failed read soon enough.
        const std::string id = b.substr(resto, 2);
        co_await enviar(ctx, mqtt::PUBACK, id);
      }
      resto += 2;
    }
    std::string carga = b.substr(resto);
    co_await manejador(std::move(tema), std::move(carga));
  }
}

}  // namespace fjdx
