#pragma once
// mqttCliente: the program's own MQTT 3.1.1 client, just what reading a
// printer's status takes: connect with a user name and password, subscribe
// and publish at quality of service 0, keep the connection alive, acknowledge
// messages of quality of service 1, read incoming messages one by one, and
// disconnect. No session state, no retries, no handling of SUBACK.
//
// A client is made connected by mqttConectar and lives for one session.
// Every packet is written whole, under the client's write turn, within 15
// seconds; while listening a packet must arrive within 150 seconds of the
// previous one. An incoming packet above 8 MiB is refused with "mensaje
// demasiado grande" before its body is read.
//
// Threading: io thread only. One task listens (and alone reads); another may
// write (ping, publish) and close at the same time.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "comun/error.hpp"
#include "red/contexto.hpp"
#include "red/flujo.hpp"
#include "red/turno.hpp"

namespace fjdx {

// Packet header bytes the client writes, and the types it reads.
namespace mqtt {
constexpr std::uint8_t CONNECT = 0x10, CONNACK = 0x20, PUBLISH = 0x30, PUBACK = 0x40,
                       SUBSCRIBE = 0x82, PINGREQ = 0xC0, DISCONNECT = 0xE0;
constexpr std::size_t kMaxPaquete = 8 * 1024 * 1024;  // largest remaining length accepted
constexpr std::size_t kBufLectura = 64 * 1024;
}  // namespace mqtt

// The remaining length as written on the wire: 1 to 4 bytes, 7 bits each,
// least significant group first. Lengths above 268,435,455 do not fit and
// are not written by this client.
std::string mqttLongitud(std::size_t n);
// A text inside a packet: two-byte big-endian length, then the bytes (at most
// 65,535; longer texts are cut there).
std::string mqttString(std::string_view s);

struct Paquete {
  std::uint8_t cabecera = 0;  // type in the upper four bits, flags below
  std::string cuerpo;
  int tipo() const { return cabecera >> 4; }
};

struct TiemposMQTT {
  std::chrono::steady_clock::duration escritura = std::chrono::seconds(15);
  std::chrono::steady_clock::duration escucha = std::chrono::seconds(150);
};

// Handles one incoming PUBLISH (topic, payload); awaited before the next
// packet is read.
using ManejadorMQTT = std::function<asio::awaitable<void>(std::string tema, std::string carga)>;

class mqttCliente {
 public:
  mqttCliente(asio::io_context& ioc, std::unique_ptr<Flujo> conn, TiemposMQTT t);

  // Frames and writes one packet.
  asio::awaitable<Error> enviar(Ctx ctx, std::uint8_t cabecera, std::string_view cuerpo);
  // Reads one packet before `hasta`. Errors: the transport's ("EOF",
  // "read: i/o timeout", …), "mensaje demasiado grande".
  asio::awaitable<Res<Paquete>> leerPaquete(Ctx ctx, Flujo::Instante hasta);

  // SUBSCRIBE to one topic filter at quality of service 0, with the next
  // packet identifier (the first is 2). Does not wait for the SUBACK.
  asio::awaitable<Error> suscribir(Ctx ctx, std::string_view filtro);
  // PUBLISH at quality of service 0.
  asio::awaitable<Error> publicar(Ctx ctx, std::string_view tema, std::string_view carga);
  // PINGREQ.
  asio::awaitable<Error> ping(Ctx ctx);
  // Reads packets until one fails and returns that failure (never none).
  // PUBLISH packets go to the handler; a quality-of-service-1 message is
  // acknowledged before the handler runs. Malformed PUBLISH packets and every
  // other packet type are dropped.
  asio::awaitable<Error> escuchar(Ctx ctx, ManejadorMQTT manejador);
  // DISCONNECT (errors ignored, briefly bounded), then closes the connection.
  asio::awaitable<void> cerrar();
  // Closes the connection at once; a blocked escuchar returns with an error.
  void cortar() { conn_->cerrar(); }

 private:
  asio::awaitable<Error> leerExacto(const Ctx& ctx, Flujo::Instante hasta, char* p, std::size_t n);

  asio::io_context& ioc_;
  std::unique_ptr<Flujo> conn_;
  TiemposMQTT t_;
  Turno mu_;                 // the write turn: packets never interleave
  std::vector<char> buf_;    // the buffered reader
  std::size_t ini_ = 0, fin_ = 0;
  std::uint16_t nextID_ = 1;  // the last packet identifier used
};

struct OpcionesMQTT {
  std::string direccion;  // host:port
  std::string clienteID;
  std::string usuario;
  std::string clave;
  bool tls = true;
  std::chrono::steady_clock::duration limite = std::chrono::seconds(10);
  TiemposMQTT tiempos;
};

// The CONNECT packet's body for these options: protocol "MQTT" level 4,
// clean session, keep-alive 60 s, the user name and password when not empty.
std::string cuerpoConnect(const OpcionesMQTT& o);

// Dials (and with TLS makes the handshake, without checking the printer's
// certificate), sends CONNECT and reads the CONNACK, all within `limite`.
// Errors: the transport's; errCredencialesMQTT() for return codes 4 and 5; "la
// impresora rechazó la conexión (código %d)" for others; "respuesta
// inesperada de la impresora" when the first packet is not a CONNACK.
asio::awaitable<Res<std::shared_ptr<mqttCliente>>> mqttConectar(Ctx ctx, OpcionesMQTT o);

// The broker refused the user name or password (CONNACK return code 4 or 5):
// "código de acceso incorrecto", recognised by identity.
const Error& errCredencialesMQTT();

}  // namespace fjdx
