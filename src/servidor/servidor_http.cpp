// The control server over Boost.Beast: one coroutine per connection on the
// program's io_context.
//
// Every step of a connection has its own deadline: the header read (which is
// also the idle time between keep-alive requests), the body read and the
// write. A slow or silent client therefore holds only its own connection, and
// only for a bounded time. Ending the root context closes the listener and
// every open connection.
#include "servidor/servidor_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>

#include "red/espera.hpp"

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

// After answering a request whose body was not read, the client may still be
// sending it. Closing with unread data would reset the connection and could
// destroy the answer before the client reads it, so the rest is read and
// thrown away first: the declared remainder when the length is known, else
// whatever arrives within a short pause. Bounded in bytes and time.
asio::awaitable<void> drenar(beast::tcp_stream& stream, std::optional<std::uint64_t> restante) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> basura;
  std::uint64_t falta = std::min<std::uint64_t>(restante.value_or(kMaxDrenar), kMaxDrenar);
  stream.expires_after(restante ? kDrenar : kPausaCierre);
  while (falta > 0) {
    auto [e, n] = co_await stream.async_read_some(
        asio::buffer(basura.data(), std::min<std::uint64_t>(basura.size(), falta)),
        asio::as_tuple(asio::use_awaitable));
    if (e) break;
    falta -= n;
  }
}

asio::awaitable<void> escribirError400(beast::tcp_stream& stream) {
  http::response<http::string_body> res{http::status::bad_request, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = "400 Bad Request";
  res.prepare_payload();
  stream.expires_after(kEscribir);
  co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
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

// Writes `r` (moved from) as the answer to `req`.
asio::awaitable<void> escribir(beast::tcp_stream& stream, const http::request_header<>& req, RespuestaCtl& r,
                               bool seguir, boost::system::error_code& ew) {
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
  auto [e, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  ew = e;
}

asio::awaitable<void> sesion(tcp::socket sock, std::shared_ptr<const Manejador> manejador, Ctx raiz,
                             std::shared_ptr<const OpcionesServidor> o, std::string remoto, bool loopback,
                             std::shared_ptr<Plaza> plaza) {
  beast::tcp_stream stream(std::move(sock));
  auto reg = raiz->alTerminar([&stream] { stream.close(); });
  if (raiz->terminado()) co_return;

  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> p;
    p.header_limit(kMaxCabecera);
    p.body_limit(boost::none);  // judged below, from the header

    stream.expires_after(o->leerCabecera);
    auto [ec, n] = co_await http::async_read_header(stream, buf, p, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A malformed request gets a plain 400; a silent, closed or timed-out
      // peer just loses the connection.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message)
        co_await escribirError400(stream);
      break;
    }

    auto& req = p.get();
    PeticionCtl pet;
    pet.metodo = std::string(req.method_string());
    std::string_view destino = req.target();
    pet.ruta = std::string(destino.substr(0, destino.find('?')));
    pet.host = std::string(req[http::field::host]);
    pet.remoto = remoto;
    pet.remotoLoopback = loopback;
    for (const auto& f : req) pet.cabeceras.emplace_back(std::string(f.name_string()), std::string(f.value()));

    // Framing the parser would read one way and a proxy or the client another
    // (a body taken for a second request) is refused outright.
    if (encuadreValido(pet.cabeceras)) {
      co_await escribirError400(stream);
      break;
    }

    // What is still to come of the body, when its length is declared.
    auto porLlegar = [&]() -> std::optional<std::uint64_t> {
      auto largo = p.content_length();
      if (!largo) return std::nullopt;
      return *largo > buf.size() ? *largo - buf.size() : 0;
    };

    if (o->portero) {
      std::optional<RespuestaCtl> previa;
      try {
        previa = o->portero(pet);
      } catch (...) {
        previa = RespuestaCtl{500, {}, {}};
      }
      if (previa) {
        // Answered from the headers: the body is not read, only drained.
        boost::system::error_code ew;
        co_await escribir(stream, req, *previa, false, ew);
        if (!ew && !p.is_done()) co_await drenar(stream, porLlegar());
        break;
      }
    }

    bool excedido = false;
    std::optional<std::uint64_t> restante;  // of an oversized body, when known
    if (!p.is_done()) {
      auto largo = p.content_length();
      if (largo && *largo > o->maxCuerpo) {
        excedido = true;
        restante = porLlegar();
      } else {
        if (beast::iequals(req[http::field::expect], "100-continue")) {
          http::response<http::empty_body> sigue{http::status::continue_, 11};
          stream.expires_after(kEscribir);
          auto [e100, n100] = co_await http::async_write(stream, sigue, asio::as_tuple(asio::use_awaitable));
          if (e100) break;
        }
        p.body_limit(o->maxCuerpo);
        // A body that stops arriving is given up: a stalled client holds its
        // connection only this long.
        stream.expires_after(o->leerCuerpo);
        auto [eb, nb] = co_await http::async_read(stream, buf, p, asio::as_tuple(asio::use_awaitable));
        if (eb == http::error::body_limit)
          excedido = true;
        else if (eb)
          break;
      }
    }

    if (excedido)
      pet.cuerpoExcedido = true;
    else
      pet.cuerpo = std::move(req.body());
    pet.ctx = Contexto::hijo(raiz);

    RespuestaCtl r;
    try {
      r = co_await (*manejador)(pet);
    } catch (...) {
      r = RespuestaCtl{500, {}, {}};
    }
    if (r.estado < 100 || r.estado > 999) r = RespuestaCtl{500, {}, {}};

    bool seguir = req.keep_alive() && !excedido;
    boost::system::error_code ew;
    co_await escribir(stream, req, r, seguir, ew);
    pet.ctx->cancelar();
    if (ew) break;
    if (excedido) {
      co_await drenar(stream, restante);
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
  // reuse_address lets a restarted program take its port back from
  // connections in TIME_WAIT; a port with a live listener stays taken.
  if (e->acc.open(ep.protocol(), ec); ec) return falla(errorSocket("listen tcp " + direccion, ec));
  if (e->acc.set_option(asio::socket_base::reuse_address(true), ec); ec)
    return falla(errorSocket("listen tcp " + direccion, ec));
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
  auto reg = raiz->alTerminar([e] {
    boost::system::error_code ec;
    e->acc.close(ec);
  });
  if (raiz->terminado()) co_return raiz->error();
  auto manejador = std::make_shared<const Manejador>(std::move(m));
  auto o = std::make_shared<const OpcionesServidor>(std::move(o_));
  auto cuenta = std::make_shared<Cuenta>();
  for (;;) {
    auto [ec, sock] = co_await e->acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (raiz->terminado()) co_return raiz->error();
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
