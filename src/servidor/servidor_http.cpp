// The control server over Boost.Beast: one coroutine per connection on the
// program's io_context.
//
// Every step of a connection has its own deadline: the header read (which is
// also the idle time between keep-alive requests), the body read and the
// write. A slow or silent client therefore holds only its own connection, and
// only for a bounded time. Ending the root context closes the listener and
// every open connection.
#include "servidor/servidor_http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>

#include "red/bajo.hpp"
#include "red/espera.hpp"
#include "red/pasos_http.hpp"
#include "sistema/sistema.hpp"

namespace fjdx {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class Escucha {
 public:
  explicit Escucha(asio::io_context& ioc) : acc(ioc) {}
  tcp::acceptor acc;
  std::string direccion;  // "host:port", for error texts
};

std::string PeticionCtl::cabecera(std::string_view nombre) const {
  for (const auto& [k, v] : cabeceras)
    if (beast::iequals(k, nombre)) return v;
  return {};
}

namespace {

constexpr auto kEscribir = 60s;
constexpr auto kDrenar = 5s;           // see drenar()
constexpr auto kPausaCierre = 500ms;
constexpr std::uint64_t kMaxDrenar = 16u << 20;
constexpr std::uint32_t kMaxCabecera = 64u << 10;

Error errorSocket(const std::string& que, const boost::system::error_code& ec) {
  return Error::nuevo(que + ": " + ec.message());
}

// The peer's address as text; a v4-mapped IPv6 address is shown (and judged)
// as the IPv4 address it carries.
std::string textoIP(const asio::ip::address& a, bool& loopback) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    loopback = v4.is_loopback();
    return v4.to_string();
  }
  loopback = a.is_loopback();
  return a.to_string();
}

// Accept failures that say nothing about the listener itself: try again.
bool pasajero(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_aborted) return true;
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EPROTO: case EINTR: case EAGAIN:
      return true;
    default:
      return false;
  }
}

using Lector = http::request_parser<http::string_body>;

// After answering a request whose body was not read, the client may still be
// sending it. Closing with unread data would reset the connection and could
// destroy the answer before the client reads it, so the rest is read and
// thrown away first: the declared remainder when the length is known, else
// whatever arrives within a short pause. Bounded in bytes and time.
asio::awaitable<void> drenar(beast::tcp_stream& stream, const Ctx& raiz, std::optional<std::uint64_t> restante) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> basura;
  std::uint64_t falta = std::min<std::uint64_t>(restante.value_or(kMaxDrenar), kMaxDrenar);
  stream.expires_after(restante ? kDrenar : kPausaCierre);
  while (falta > 0) {
    auto trozo = asio::buffer(basura.data(), std::min<std::uint64_t>(basura.size(), falta));
    auto [fin, e, n] = co_await stream.async_read_some(trozo, bajo(raiz));
    if (fin || e) break;
    falta -= n;
  }
}

asio::awaitable<void> escribirError400(beast::tcp_stream& stream, const Ctx& raiz) {
  http::response<http::string_body> res{http::status::bad_request, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = "400 Bad Request";
  res.prepare_payload();
  stream.expires_after(kEscribir);
  co_await escribirHTTP(stream, res, raiz);
}

// Connections held by each remote address, counted on the io thread.
using Cuenta = std::unordered_map<std::string, std::size_t>;

// Holds one place of an address in the count while a connection lives.
struct Plaza {
  std::shared_ptr<Cuenta> cuenta;
  std::string direccion;
  Plaza(std::shared_ptr<Cuenta> c, std::string d) : cuenta(std::move(c)), direccion(std::move(d)) {
    ++(*cuenta)[direccion];
  }
  Plaza(const Plaza&) = delete;
  Plaza& operator=(const Plaza&) = delete;
  ~Plaza() {
    auto it = cuenta->find(direccion);
    if (it != cuenta->end() && --it->second == 0) cuenta->erase(it);
  }
};

// What is still to come of the body, when its length is declared.
std::optional<std::uint64_t> porLlegar(const Lector& p, const beast::flat_buffer& buf) {
  auto largo = p.content_length();
  if (!largo) return std::nullopt;
  return *largo > buf.size() ? *largo - buf.size() : 0;
}

// The next request's header, within the header time-out (which is also the
// idle time between keep-alive requests). False when the connection is over:
// a malformed request gets a plain 400 first; a silent, closed or timed-out
// peer, or the server's end, just loses the connection.
asio::awaitable<bool> leerCabecera(beast::tcp_stream& stream, beast::flat_buffer& buf, Lector& p, const Ctx& raiz,
                                   const OpcionesServidor& o) {
  p.header_limit(kMaxCabecera);
  p.body_limit(boost::none);  // judged from the header, once it is read
  stream.expires_after(o.leerCabecera);
  auto [fin, ec, n] = co_await leerHTTP(stream, buf, p, raiz, HastaHTTP::cabecera);
  if (fin) co_return false;
  if (!ec) co_return true;
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message)
    co_await escribirError400(stream, raiz);
  co_return false;
}

// The request as the handlers see it, from its header.
PeticionCtl peticionDe(const http::request<http::string_body>& req, const std::string& remoto, bool loopback) {
  PeticionCtl pet;
  pet.metodo = std::string(req.method_string());
  std::string_view destino = req.target();
  pet.ruta = std::string(destino.substr(0, destino.find('?')));
  pet.host = std::string(req[http::field::host]);
  pet.remoto = remoto;
  pet.remotoLoopback = loopback;
  for (const auto& f : req) pet.cabeceras.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return pet;
}

// The gatekeeper's verdict on the header alone; none lets the request in.
std::optional<RespuestaCtl> juzgar(const OpcionesServidor& o, const PeticionCtl& pet) {
  if (!o.portero) return std::nullopt;
  try {
    return o.portero(pet);
  } catch (...) {
    return RespuestaCtl{500, {}, {}};
  }
}

// What reading a request's body came to.
struct Cuerpo {
  bool perdido = false;   // the connection is over
  bool excedido = false;  // over the limit: not read, and the connection closes after the answer
  std::optional<std::uint64_t> restante;  // of an oversized body, when its length is declared
};

// The body, up to the server's limit: a declared length over it is not read
// at all; "100 Continue" is sent first when the client waits for it; a body
// that stops arriving is given up, so a stalled client holds its connection
// only for the body's time-out.
asio::awaitable<Cuerpo> recibirCuerpo(beast::tcp_stream& stream, beast::flat_buffer& buf, Lector& p, const Ctx& raiz,
                                   const OpcionesServidor& o) {
  Cuerpo c;
  if (p.is_done()) co_return c;
  if (auto largo = p.content_length(); largo && *largo > o.maxCuerpo) {
    c.excedido = true;
    c.restante = porLlegar(p, buf);
    co_return c;
  }
  if (beast::iequals(p.get()[http::field::expect], "100-continue")) {
    // A string body left empty writes the same bytes as an empty body, and
    // shares the write of every other answer instead of one of its own.
    http::response<http::string_body> sigue{http::status::continue_, 11};
    stream.expires_after(kEscribir);
    auto [fin, e100, n100] = co_await escribirHTTP(stream, sigue, raiz);
    c.perdido = fin || e100;
    if (c.perdido) co_return c;
  }
  p.body_limit(o.maxCuerpo);
  stream.expires_after(o.leerCuerpo);
  auto [fin, eb, nb] = co_await leerHTTP(stream, buf, p, raiz, HastaHTTP::fin);
  c.excedido = !fin && eb == http::error::body_limit;
  c.perdido = fin || (eb && !c.excedido);
  co_return c;
}

// The handler's answer; a handler that throws, or answers with a status
// outside 100 to 999, gives a 500.
asio::awaitable<RespuestaCtl> atender(const Manejador& manejador, const PeticionCtl& pet) {
  RespuestaCtl r;
  try {
    r = co_await manejador(pet);
  } catch (...) {
    r = RespuestaCtl{500, {}, {}};
  }
  if (r.estado < 100 || r.estado > 999) r = RespuestaCtl{500, {}, {}};
  co_return r;
}

// Writes `r` (moved from) as the answer to `req`. False when the write
// failed and the connection is over.
asio::awaitable<bool> escribir(beast::tcp_stream& stream, const Ctx& raiz, const http::request_header<>& req,
                               RespuestaCtl& r, bool seguir) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.result(static_cast<unsigned>(r.estado));
  for (auto& [k, v] : r.cabeceras) res.insert(k, v);
  res.keep_alive(seguir);
  if (req.method() == http::verb::head) {
    res.content_length(r.cuerpo.size());
  } else {
    res.body() = std::move(r.cuerpo);
    res.prepare_payload();
  }
  stream.expires_after(kEscribir);
  auto [fin, e, n] = co_await escribirHTTP(stream, res, raiz);
  co_return !fin && !e;
}

// One connection: requests are read, judged, handled and answered in turn
// until one of them ends it. Every step is cut when the server ends.
asio::awaitable<void> sesion(tcp::socket sock, std::shared_ptr<const Manejador> manejador, Ctx raiz,
                             std::shared_ptr<const OpcionesServidor> o, std::string remoto, bool loopback,
                             [[maybe_unused]] std::shared_ptr<Plaza> plaza /* held while the connection lives */) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    Lector p;
    if (!co_await leerCabecera(stream, buf, p, raiz, *o)) break;
    PeticionCtl pet = peticionDe(p.get(), remoto, loopback);
    // Framing the parser would read one way and a proxy or the client another
    // (a body taken for a second request) is refused outright.
    if (encuadreValido(pet.cabeceras)) {
      co_await escribirError400(stream, raiz);
      break;
    }
    if (auto previa = juzgar(*o, pet)) {
      // Answered from the headers: the body is not read, only drained.
      if (co_await escribir(stream, raiz, p.get(), *previa, false) && !p.is_done())
        co_await drenar(stream, raiz, porLlegar(p, buf));
      break;
    }

    const Cuerpo cuerpo = co_await recibirCuerpo(stream, buf, p, raiz, *o);
    if (cuerpo.perdido) break;
    if (cuerpo.excedido)
      pet.cuerpoExcedido = true;
    else
      pet.cuerpo = std::move(p.get().body());
    pet.ctx = Contexto::hijo(raiz);
    RespuestaCtl r = co_await atender(*manejador, pet);

    const bool seguir = p.get().keep_alive() && !cuerpo.excedido;
    const bool escrita = co_await escribir(stream, raiz, p.get(), r, seguir);
    pet.ctx->cancelar();
    if (!escrita) break;
    if (cuerpo.excedido) {
      co_await drenar(stream, raiz, cuerpo.restante);
      break;
    }
    if (!seguir) {
      boost::system::error_code e;
      stream.socket().shutdown(tcp::socket::shutdown_send, e);
      break;
    }
  }
}

}  // namespace

Res<std::shared_ptr<Escucha>> escuchar(asio::io_context& ioc, const std::string& host, int puerto) {
  std::string direccion = host + ":" + std::to_string(puerto);
  if (puerto < 0 || puerto > 65535) return falla("listen tcp " + direccion + ": puerto no válido");
  boost::system::error_code ec;
  asio::ip::address ip;
  if (host.empty())
    ip = asio::ip::address_v4::any();
  else if (host == "localhost")
    ip = asio::ip::address_v4::loopback();
  else
    ip = asio::ip::make_address(host, ec);
  if (ec) return falla(errorSocket("listen tcp " + direccion, ec));

  auto e = std::make_shared<Escucha>(ioc);
  e->direccion = direccion;
  tcp::endpoint ep(ip, static_cast<unsigned short>(puerto));
  // A restarted program takes its port back from connections in TIME_WAIT;
  // a port with a live listener stays taken, so a second instance finds it so.
  if (e->acc.open(ep.protocol(), ec); ec) return falla(errorSocket("listen tcp " + direccion, ec));
  if (Error err = sistema::puertoPropio(static_cast<std::uintptr_t>(e->acc.native_handle())))
    return falla(Error::nuevo("listen tcp " + direccion + ": " + err.texto()));
  if (e->acc.bind(ep, ec); ec) return falla(errorSocket("listen tcp " + direccion + ": bind", ec));
  if (e->acc.listen(asio::socket_base::max_listen_connections, ec); ec)
    return falla(errorSocket("listen tcp " + direccion + ": listen", ec));
  return e;
}

int puertoDe(const Escucha& e) {
  boost::system::error_code ec;
  auto ep = e.acc.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Error encuadreValido(const Cabeceras& cabeceras) {
  int hosts = 0, codificaciones = 0;
  bool largo = false, troceado = false;
  for (const auto& [k, v] : cabeceras) {
    if (beast::iequals(k, "Host")) {
      ++hosts;
    } else if (beast::iequals(k, "Content-Length")) {
      largo = true;
    } else if (beast::iequals(k, "Transfer-Encoding")) {
      ++codificaciones;
      std::string_view t = v;
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      troceado = beast::iequals(t, "chunked");
    }
  }
  if (hosts > 1) return Error::nuevo("más de una cabecera Host");
  if (codificaciones > 1 || (codificaciones == 1 && !troceado))
    return Error::nuevo("Transfer-Encoding no admitido");
  if (codificaciones == 1 && largo) return Error::nuevo("Transfer-Encoding junto a Content-Length");
  return Error();
}

asio::awaitable<Error> servir(std::shared_ptr<Escucha> e, Manejador m, Ctx raiz, OpcionesServidor o_) {
  auto manejador = std::make_shared<const Manejador>(std::move(m));
  auto o = std::make_shared<const OpcionesServidor>(std::move(o_));
  auto cuenta = std::make_shared<Cuenta>();
  for (;;) {
    tcp::socket sock(e->acc.get_executor());
    auto [fin, ec] = co_await e->acc.async_accept(sock, bajo(raiz));
    if (fin) {
      // The server's end closes the listener at once.
      boost::system::error_code ignorado;
      e->acc.close(ignorado);
      co_return fin;
    }
    if (ec) {
      if (pasajero(ec)) {
        // Out of descriptors or memory: let connections end, then go on.
        co_await espera(raiz, 100ms);
        continue;
      }
      co_return errorSocket("accept tcp " + e->direccion, ec);
    }
    std::string remoto;
    bool loopback = false;
    {
      boost::system::error_code er;
      auto ep = sock.remote_endpoint(er);
      if (er) continue;  // already gone
      remoto = textoIP(ep.address(), loopback);
    }
    // One address cannot take every descriptor: past its share, its new
    // connections are closed at once.
    if (auto it = cuenta->find(remoto); it != cuenta->end() && it->second >= o->maxPorDireccion) {
      boost::system::error_code er;
      sock.close(er);
      continue;
    }
    auto plaza = std::make_shared<Plaza>(cuenta, remoto);
    asio::co_spawn(e->acc.get_executor(),
                   sesion(std::move(sock), manejador, raiz, o, std::move(remoto), loopback, std::move(plaza)),
                   [](std::exception_ptr) {});
  }
}

}  // namespace fjdx
