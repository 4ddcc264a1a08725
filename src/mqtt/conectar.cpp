// Connecting: CONNECT out, CONNACK in.
#include <fmt/format.h>

#include "mqtt/mqtt.hpp"

namespace fjdx {

const Error& errCredencialesMQTT() {
  static const Error e = Error::nuevo("código de acceso incorrecto");
  return e;
}

// The flags must agree with the fields that follow, in this order: client id, user, password. With
// both user and password they are 0x02 | 0x80 | 0x40 = 0xC2.
std::string cuerpoConnect(const OpcionesMQTT& o) {
  std::uint8_t banderas = 0x02;  // clean session; no will
  if (!o.usuario.empty()) banderas |= 0x80;
  if (!o.clave.empty()) banderas |= 0x40;
  std::string b = mqttString("MQTT");
  b.push_back(4);  // protocol level: 3.1.1
  b.push_back(static_cast<char>(banderas));
  // The length is given because the first byte is zero and would otherwise end the text.
  b += std::string("\x00\x3C", 2);  // keep-alive: 60 seconds
  b += mqttString(o.clienteID);
  if (!o.usuario.empty()) b += mqttString(o.usuario);
  if (!o.clave.empty()) b += mqttString(o.clave);
  return b;
}

asio::awaitable<Res<std::shared_ptr<mqttCliente>>> mqttConectar(Ctx ctx, OpcionesMQTT o) {
  auto f = co_await abrirFlujo(ctx, o.direccion, o.tls, o.limite);
  if (!f) co_return falla(f.error());
  auto cli = std::make_shared<mqttCliente>(ctx->ioc(), std::move(*f), o.tiempos);
  const std::string cuerpo = cuerpoConnect(o);
  if (Error e = co_await cli->enviar(ctx, mqtt::CONNECT, cuerpo)) {
    cli->cortar();
    co_return falla(e);
  }
  // The answer gets a fresh o.limite, counted from here and not from the start of the dial.
  auto r = co_await cli->leerPaquete(ctx, Flujo::Instante::clock::now() + o.limite);
  if (!r) {
    cli->cortar();
    co_return falla(r.error());
  }
  if (r->tipo() == mqtt::CONNACK >> 4 && r->cuerpo.size() >= 2) {
    // Byte 0 holds the acknowledge flags and byte 1 the return code, hence the size check above.
    const int codigo = static_cast<unsigned char>(r->cuerpo[1]);
    if (codigo == 0) co_return cli;
    cli->cortar();
    // In MQTT 3.1.1, 4 is a bad user name or password and 5 is not authorised.
    if (codigo == 4 || codigo == 5) co_return falla(errCredencialesMQTT());
    co_return falla(fmt::format("la impresora rechazó la conexión (código {})", codigo));
  }
  cli->cortar();
  co_return falla("respuesta inesperada de la impresora");
}

}  // namespace fjdx
