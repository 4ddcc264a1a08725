// Framing: the remaining length, texts, and whole packets in and out.
#include <algorithm>
#include <cstring>

#include "mqtt/mqtt.hpp"

namespace fjdx {

std::string mqttLongitud(std::size_t n) {
  std::string s;
  do {
    auto b = static_cast<unsigned char>(n % 128);
    n /= 128;
    if (n > 0) b |= 0x80;
    s.push_back(static_cast<char>(b));
  } while (n > 0 && s.size() < 4);
  return s;
}

std::string mqttString(std::string_view t) {
  t = t.substr(0, 0xFFFF);
  std::string s;
  s.push_back(static_cast<char>(t.size() >> 8));
  s.push_back(static_cast<char>(t.size() & 0xFF));
  s.append(t);
  return s;
}

mqttCliente::mqttCliente(asio::io_context& ioc, std::unique_ptr<Flujo> conn, TiemposMQTT t)
    : ioc_(ioc), conn_(std::move(conn)), t_(t), mu_(ioc), buf_(mqtt::kBufLectura) {}

asio::awaitable<Error> mqttCliente::enviar(Ctx ctx, std::uint8_t cabecera, std::string_view cuerpo) {
  if (!co_await mu_.tomar(ctx)) co_return ctx->error();
  struct Soltar {
    Turno& t;
    ~Soltar() { t.soltar(); }
  } soltar{mu_};
  // Header, length and body in one buffer and one write.
  std::string p;
  p.reserve(5 + cuerpo.size());
  p.push_back(static_cast<char>(cabecera));
  p += mqttLongitud(cuerpo.size());
  p += cuerpo;
  co_return co_await conn_->escribir(ctx, p, t_.escritura);
}

asio::awaitable<Error> mqttCliente::leerExacto(const Ctx& ctx, Flujo::Instante hasta, char* p, std::size_t n) {
  while (n > 0) {
    if (ini_ == fin_) {
      // Small reads refill the buffer; a large body goes straight to its
      // destination once the buffer is drained.
      const bool directo = n >= buf_.size();
      auto r = co_await conn_->leerAlgo(ctx, directo ? p : buf_.data(), directo ? n : buf_.size(), hasta);
      if (!r) co_return r.error();
      if (directo) {
        p += *r;
        n -= *r;
        continue;
      }
      ini_ = 0;
      fin_ = *r;
    }
    std::size_t k = std::min(n, fin_ - ini_);
    std::memcpy(p, buf_.data() + ini_, k);
    ini_ += k;
    p += k;
    n -= k;
  }
  co_return Error();
}

asio::awaitable<Res<Paquete>> mqttCliente::leerPaquete(Ctx ctx, Flujo::Instante hasta) {
  Paquete pq;
  char c = 0;
  if (Error e = co_await leerExacto(ctx, hasta, &c, 1)) co_return falla(e);
  pq.cabecera = static_cast<std::uint8_t>(c);
  std::size_t largo = 0, peso = 1;
  for (int i = 0; i < 4; ++i) {
    if (Error e = co_await leerExacto(ctx, hasta, &c, 1)) co_return falla(e);
    const auto b = static_cast<unsigned char>(c);
    largo += (b & 0x7F) * peso;
    peso *= 128;
    if (!(b & 0x80)) break;
  }
  if (largo > mqtt::kMaxPaquete) co_return falla("mensaje demasiado grande");
  // The body grows as it arrives, each step at most as large as what has
  // come so far (and at least one read buffer), so a length announced by a
  // broker costs memory only once the bytes behind it are here: five bytes
  // announcing 8 MiB hold 64 KiB, not 8 MiB, while the read waits.
  while (pq.cuerpo.size() < largo) {
    const std::size_t ya = pq.cuerpo.size();
    const std::size_t paso = std::min(largo - ya, std::max(ya, mqtt::kBufLectura));
    pq.cuerpo.resize(ya + paso);
    if (Error e = co_await leerExacto(ctx, hasta, pq.cuerpo.data() + ya, paso)) co_return falla(e);
  }
  co_return pq;
}

}  // namespace fjdx
