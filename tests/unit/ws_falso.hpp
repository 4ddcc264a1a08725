#pragma once
// The server side of WebSocket (RFC 6455) for tests, written by hand on a
// plain socket so that it shares nothing with the Beast code under test: the
// opening handshake with SHA-1 and Base64, frames read and written byte by
// byte. A test writes its peer as a coroutine from these steps, on its own
// io_context, on loopback only.
//
// On the wire, as the RFC puts it: the client's frames are masked, the
// server's are not; opcodes 0x0 continuation, 0x1 text, 0x2 binary, 0x8
// close, 0x9 ping, 0xA pong.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http_guion.hpp"

namespace fjdx::prueba {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto tuplaWS = asio::as_tuple(asio::use_awaitable);

// A listener on 127.0.0.1 at a free port.
inline tcp::acceptor escuchar(asio::io_context& ioc) {
  return tcp::acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

inline std::string urlWS(const tcp::acceptor& a, std::string ruta = "/") {
  return "ws://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + ruta;
}

inline std::string enMinusculas(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sec-WebSocket-Accept for a key: Base64 of the SHA-1 of key + the RFC's GUID.
inline std::string aceptacion(const std::string& clave) {
  std::string s = clave + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), h, &n, EVP_sha1(), nullptr);
  std::string b64(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), h, static_cast<int>(n));
  return b64;
}

// Reads the opening request and accepts it. Returns the request's head ("" on failure).
inline asio::awaitable<std::string> aceptarWS(tcp::socket& s) {
  auto leida = co_await leerPeticion(s);
  if (!leida) co_return "";
  const std::string clave = leida->cabecera("Sec-WebSocket-Key");
  if (clave.empty()) co_return "";
  const std::string& cabeza = leida->cabeza;
  std::string r = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + aceptacion(clave) + "\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(r), tuplaWS);
  co_return cabeza;
}

// Accepts one TCP connection and its WebSocket handshake; the request's head
// goes to *cabeza when given. nullopt when either fails.
inline asio::awaitable<std::optional<tcp::socket>> aceptarUno(tcp::acceptor& a, std::string* cabeza = nullptr) {
  auto [ec, s] = co_await a.async_accept(tuplaWS);
  if (ec) co_return std::nullopt;
  std::string c = co_await aceptarWS(s);
  if (c.empty()) co_return std::nullopt;
  if (cabeza) *cabeza = c;
  co_return std::move(s);
}

struct Trama {
  bool fin = false;
  int op = 0;
  bool enmascarada = false;
  std::string datos;
};

inline asio::awaitable<std::optional<Trama>> leerTrama(tcp::socket& s) {
  unsigned char h[2];
  auto [e1, n1] = co_await asio::async_read(s, asio::buffer(h), tuplaWS);
  if (e1) co_return std::nullopt;
  Trama t;
  t.fin = h[0] & 0x80;
  t.op = h[0] & 0x0F;
  t.enmascarada = h[1] & 0x80;
  std::uint64_t largo = h[1] & 0x7F;
  if (largo >= 126) {
    unsigned char ext[8];
    std::size_t k = largo == 126 ? 2 : 8;
    auto [e2, n2] = co_await asio::async_read(s, asio::buffer(ext, k), tuplaWS);
    if (e2) co_return std::nullopt;
    largo = 0;
    for (std::size_t i = 0; i < k; ++i) largo = largo << 8 | ext[i];
  }
  unsigned char mascara[4] = {0, 0, 0, 0};
  if (t.enmascarada) {
    auto [e3, n3] = co_await asio::async_read(s, asio::buffer(mascara), tuplaWS);
    if (e3) co_return std::nullopt;
  }
  t.datos.resize(largo);
  auto [e4, n4] = co_await asio::async_read(s, asio::buffer(t.datos), tuplaWS);
  if (e4) co_return std::nullopt;
  for (std::size_t i = 0; i < largo; ++i) t.datos[i] = static_cast<char>(t.datos[i] ^ mascara[i % 4]);
  co_return t;
}

// The next frame that is not a ping or pong, as the client sent it.
inline asio::awaitable<std::optional<Trama>> leerMensaje(tcp::socket& s) {
  for (;;) {
    auto t = co_await leerTrama(s);
    if (!t || (t->op != 0x9 && t->op != 0xA)) co_return t;
  }
}

// The frame header of a server's final, unmasked frame of `largo` bytes.
inline std::string cabeceraTrama(int op, std::size_t largo) {
  std::string t(1, static_cast<char>(0x80 | op));
  if (largo < 126) {
    t += static_cast<char>(largo);
  } else {
    t += static_cast<char>(126);
    t += static_cast<char>(largo >> 8);
    t += static_cast<char>(largo & 0xFF);
  }
  return t;
}

// A server's frame: final, unmasked.
inline asio::awaitable<void> escribirTrama(tcp::socket& s, int op, std::string datos) {
  std::string t = cabeceraTrama(op, datos.size()) + datos;
  co_await asio::async_write(s, asio::buffer(t), tuplaWS);
}

// Waits until the client drops the connection (at most 5 s). True when it did.
inline asio::awaitable<bool> esperarCierre(tcp::socket& s) {
  asio::steady_timer t(s.get_executor(), std::chrono::seconds(5));
  t.async_wait([&s](auto ec) {
    if (!ec) s.close();
  });
  char c[512];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(c), tuplaWS);
    if (ec) break;
  }
  co_return t.cancel() > 0;
}

}  // namespace fjdx::prueba
