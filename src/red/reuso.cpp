#include "red/reuso.hpp"

#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include <algorithm>

#include "red/timbre.hpp"

namespace fjdx {

using tcp = asio::ip::tcp;

Conexion::Conexion(tcp::socket s) : sock(std::move(s)), ocio(sock.get_executor()) {}

void Conexion::cerrar() {
  ++vigilia;
  boost::system::error_code ignorado;
  sock.close(ignorado);
  ocio.cancel();
}

namespace {

// An idle connection taken from the pool is usable when the peer has
// neither closed it nor sent anything since the last answer. The idle watch
// notices both as they happen; this check covers the moment between.
bool sigueAbierta(Conexion& c) {
  if (!c.sock.is_open()) return false;
  boost::system::error_code ec;
  char b;
  c.sock.non_blocking(true, ec);
  if (ec) return false;
  std::size_t n = c.sock.receive(asio::buffer(&b, 1), tcp::socket::message_peek, ec);
  boost::system::error_code ignorado;
  c.sock.non_blocking(false, ignorado);
  return n == 0 && ec == asio::error::would_block;
}

}  // namespace

// A request waiting for a place. Only the first in the queue may take one;
// its bell rings whenever a place may have become free.
struct Reserva::Espera {
  explicit Espera(asio::io_context& ioc) : timbre(ioc) {}
  Timbre timbre;
};

Reserva::Reserva(std::size_t porOrigen, std::chrono::milliseconds ocio, std::chrono::milliseconds dns)
    : porOrigen_(std::max<std::size_t>(1, porOrigen)), ocio_(ocio), dns_(dns) {}

Reserva::~Reserva() {
  for (auto& [k, o] : origenes_)
    for (auto& c : o.libres) c->cerrar();
}

// ---- Prestamo ----

Reserva::Prestamo::Prestamo(Prestamo&& o) noexcept
    : conexion(std::move(o.conexion)), g_(std::move(o.g_)), origen_(std::move(o.origen_)), reusada_(o.reusada_) {}

Reserva::Prestamo& Reserva::Prestamo::operator=(Prestamo&& o) noexcept {
  if (this != &o) {
    devolver(false);
    conexion = std::move(o.conexion);
    g_ = std::move(o.g_);
    origen_ = std::move(o.origen_);
    reusada_ = o.reusada_;
  }
  return *this;
}

Reserva::Prestamo::~Prestamo() { devolver(false); }

void Reserva::Prestamo::devolver(bool reutilizable) {
  auto c = std::move(conexion);
  conexion.reset();
  if (!g_) {
    if (c) c->cerrar();
    return;
  }
  auto g = std::move(g_);
  g_.reset();
  g->liberar(origen_, std::move(c), reutilizable);
}

// ---- places ----

asio::awaitable<Res<Reserva::Prestamo>> Reserva::tomar(Ctx ctx, std::string origen, bool nueva) {
  if (cerrado_) co_return Prestamo();  // after cerrar: a connection of its own
  Origen& o = origenes_[origen];
  if (nueva) {
    for (auto& c : o.libres) c->cerrar();
    o.libres.clear();
  }
  Espera yo(ctx->ioc());
  // The entry leaves the queue on every way out, also when this coroutine is
  // destroyed while it waits, so nobody rings a bell that is gone.
  struct EnCola {
    Origen& o;
    Espera* e;
    bool dentro = false;
    void entrar() {
      if (!dentro) o.cola.push_back(e);
      dentro = true;
    }
    void salir() {
      if (dentro) std::erase(o.cola, e);
      dentro = false;
    }
    ~EnCola() { salir(); }
  } enCola{o, &yo};

  for (;;) {
    if (cerrado_ || ctx->terminado()) {
      enCola.salir();
      despertar(o);  // the place this request was woken for goes to the next
      if (cerrado_) co_return Prestamo();
      co_return falla(ctx->error());
    }
    if (o.cola.empty() || o.cola.front() == &yo) {
      auto reusada = tomarLibre(o);
      if (reusada || o.ocupadas + o.libres.size() < porOrigen_) {
        enCola.salir();
        co_return prestar(o, origen, std::move(reusada));
      }
    }
    enCola.entrar();
    co_await yo.timbre.esperar(ctx);
  }
}

std::shared_ptr<Conexion> Reserva::tomarLibre(Origen& o) {
  while (!o.libres.empty()) {
    auto c = std::move(o.libres.back());
    o.libres.pop_back();
    ++c->vigilia;  // the idle watch of its rest is over
    c->ocio.cancel();
    boost::system::error_code ignorado;
    c->sock.cancel(ignorado);
    if (sigueAbierta(*c)) return c;
    c->cerrar();
  }
  return nullptr;
}

Reserva::Prestamo Reserva::prestar(Origen& o, const std::string& origen, std::shared_ptr<Conexion> reusada) {
  Prestamo p;
  ++o.ocupadas;
  p.g_ = shared_from_this();
  p.origen_ = origen;
  p.reusada_ = reusada != nullptr;
  p.conexion = std::move(reusada);
  despertar(o);  // there may be room for the next one too
  return p;
}

void Reserva::despertar(Origen& o) {
  if (!o.cola.empty()) o.cola.front()->timbre.tocar();
}

void Reserva::liberar(const std::string& origen, std::shared_ptr<Conexion> c, bool reutilizable) {
  auto it = origenes_.find(origen);
  if (it == origenes_.end()) {
    if (c) c->cerrar();
    return;
  }
  Origen& o = it->second;
  if (o.ocupadas > 0) --o.ocupadas;
  if (c && reutilizable && !cerrado_ && c->sock.is_open())
    reposar(origen, o, std::move(c));
  else if (c)
    c->cerrar();
  despertar(o);
}

// ---- idle connections ----

void Reserva::reposar(const std::string& origen, Origen& o, std::shared_ptr<Conexion> c) {
  const std::uint64_t v = ++c->vigilia;
  std::weak_ptr<Reserva> debil = weak_from_this();
  // Whichever comes first, the idle time running out or the socket turning
  // readable (the peer closed, reset, or sent what nobody asked for), drops
  // the connection; a watch that outlived its rest (vigilia moved on) does
  // nothing.
  auto fin = [debil, c, v, origen](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted || c->vigilia != v) return;
    if (auto g = debil.lock()) g->descartarLibre(origen, c);
  };
  c->ocio.expires_after(ocio_);
  c->ocio.async_wait(fin);
  c->sock.async_wait(tcp::socket::wait_read, fin);
  o.libres.push_back(std::move(c));
}

void Reserva::descartarLibre(const std::string& origen, const std::shared_ptr<Conexion>& c) {
  auto it = origenes_.find(origen);
  if (it == origenes_.end()) return;
  Origen& o = it->second;
  auto jt = std::find(o.libres.begin(), o.libres.end(), c);
  if (jt == o.libres.end()) return;
  o.libres.erase(jt);
  c->cerrar();
  despertar(o);
}

// ---- addresses and sessions ----

asio::awaitable<Res<Extremos>> Reserva::extremos(Ctx ctx, const std::string& origen, std::string host,
                                               std::uint16_t puerto) {
  auto ahora = std::chrono::steady_clock::now();
  if (auto it = origenes_.find(origen);
      it != origenes_.end() && !it->second.extremos.empty() && ahora < it->second.extremosHasta)
    co_return it->second.extremos;
  auto r = co_await resolver(ctx, std::move(host), puerto);
  if (r && !cerrado_) {
    Origen& o = origenes_[origen];
    o.extremos = *r;
    o.extremosHasta = std::chrono::steady_clock::now() + dns_;
  }
  co_return r;
}

void Reserva::olvidarExtremos(const std::string& origen) {
  if (auto it = origenes_.find(origen); it != origenes_.end()) it->second.extremos.clear();
}

SSL_SESSION* Reserva::sesion(const std::string& origen) {
  auto it = origenes_.find(origen);
  return it == origenes_.end() ? nullptr : it->second.sesion.get();
}

void Reserva::guardarSesion(const std::string& origen, SSL* ssl) {
  if (cerrado_) return;
  SSL_SESSION* s = ::SSL_get0_session(ssl);
  if (!s || !::SSL_SESSION_is_resumable(s)) return;
  // A copy of our own: OpenSSL marks a connection's session as no longer
  // resumable when the connection is freed without a TLS shutdown, which is
  // how every connection here ends.
  SSL_SESSION* copia = ::SSL_SESSION_dup(s);
  if (!copia) return;
  origenes_[origen].sesion = std::shared_ptr<SSL_SESSION>(copia, ::SSL_SESSION_free);
}

void Reserva::cerrar() {
  cerrado_ = true;
  for (auto& [k, o] : origenes_) {
    for (auto& c : o.libres) c->cerrar();
    o.libres.clear();
    o.extremos.clear();
    o.sesion.reset();
    despertar(o);
  }
}

}  // namespace fjdx
