#pragma once
// The connections of a reusing ClienteHTTP (red/http.cpp), kept per origin
// (scheme, host and port). Internal to red/: the rest of the program sees
// only ClienteHTTP and its Reuso settings.
//
// What a Reserva promises:
//  - at most `porOrigen` connections of one origin exist at any moment,
//    counting those in use, those being opened and the idle ones; a request
//    that finds none free waits its turn (first come, first served) until
//    its context ends;
//  - an idle connection is closed after `ocio`, at once when the peer
//    closes or resets it (or sends anything: an idle HTTP/1.1 connection
//    owes us nothing), and is checked again when it is taken;
//  - a host's addresses are kept for `dns`, and the last TLS session of an
//    origin is offered for resumption on its next new connection; the
//    certificate and host-name checks are made on every new connection all
//    the same (the caller does them, this file only keeps the session);
//  - cerrar() closes every idle connection at once and every busy one when
//    it is given back, forgets addresses and sessions, and from then on each
//    request gets a connection of its own that is closed after it.
//
// io thread only. A Prestamo keeps its Reserva alive; destroying a Reserva
// closes its idle connections.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "comun/error.hpp"
#include "red/contexto.hpp"
#include "red/marcar.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace fjdx {

struct Reuso;

// One open connection, plain or TLS (tls set). Never moved: the TLS stream
// refers to the socket beside it.
struct Conexion {
  explicit Conexion(asio::ip::tcp::socket s);
  asio::ip::tcp::socket sock;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls;
  asio::steady_timer ocio;
  std::uint64_t vigilia = 0;  // changes whenever the connection is taken or dropped
  void cerrar();
};

class Reserva : public std::enable_shared_from_this<Reserva> {
 public:
  Reserva(std::size_t porOrigen, std::chrono::milliseconds ocio, std::chrono::milliseconds dns);
  ~Reserva();

  // A place among an origin's connections, held for one request. `conexion`
  // is a reused connection, or null: the holder opens one and puts it there.
  // devolver() hands the connection back for reuse (or closes it when it is
  // not reusable); a Prestamo destroyed without devolver closes it. Either
  // way the place is freed for the next request.
  class Prestamo {
   public:
    Prestamo() = default;
    Prestamo(Prestamo&& o) noexcept;
    Prestamo& operator=(Prestamo&& o) noexcept;
    ~Prestamo();
    std::shared_ptr<Conexion> conexion;
    bool reusada() const { return reusada_; }
    void devolver(bool reutilizable);

   private:
    friend class Reserva;
    std::shared_ptr<Reserva> g_;  // null: a connection of its own, closed after use
    std::string origen_;
    bool reusada_ = false;
  };

  // A place for a request to `origen`: an idle connection that is still
  // open, or the right to open one. With `nueva`, idle connections are
  // closed first and a new one must be opened (a request retried after a
  // reused connection failed). Fails only when ctx ends.
  asio::awaitable<Res<Prestamo>> tomar(Ctx ctx, std::string origen, bool nueva);

  // The host's addresses, from the cache while they are fresh.
  asio::awaitable<Res<Extremos>> extremos(Ctx ctx, const std::string& origen, std::string host,
                                          std::uint16_t puerto);
  // Forgets the cached addresses (none of them answered).
  void olvidarExtremos(const std::string& origen);

  // The session to offer on a new TLS connection to `origen` (or null), and
  // keeping the session of a connection that has completed an exchange.
  SSL_SESSION* sesion(const std::string& origen);
  void guardarSesion(const std::string& origen, SSL* ssl);

  void cerrar();

 private:
  struct Espera;
  struct Origen {
    std::deque<std::shared_ptr<Conexion>> libres;  // back: the most recently used
    std::size_t ocupadas = 0;                      // places taken by requests
    std::list<Espera*> cola;
    Extremos extremos;
    std::chrono::steady_clock::time_point extremosHasta{};
    std::shared_ptr<SSL_SESSION> sesion;
  };

  // tomar's steps: an idle connection that is still open (the dead ones are
  // closed on the way), and the place handed to a request.
  std::shared_ptr<Conexion> tomarLibre(Origen& o);
  Prestamo prestar(Origen& o, const std::string& origen, std::shared_ptr<Conexion> reusada);
  void reposar(const std::string& origen, Origen& o, std::shared_ptr<Conexion> c);
  void descartarLibre(const std::string& origen, const std::shared_ptr<Conexion>& c);
  void despertar(Origen& o);
  void liberar(const std::string& origen, std::shared_ptr<Conexion> c, bool reutilizable);

  std::size_t porOrigen_;
  std::chrono::milliseconds ocio_, dns_;
  bool cerrado_ = false;
  std::map<std::string, Origen> origenes_;
};

}  // namespace fjdx
