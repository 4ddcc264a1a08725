#include "red/ws.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "red/bajo.hpp"
#include "red/fallos.hpp"
#include "red/marcar.hpp"
#include "red/turno.hpp"
#include "red/url.hpp"

namespace fjdx {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kLimiteConexion = std::chrono::seconds(8);
// A write that the peer does not take in this long (its buffers stay full)
// fails rather than holding every other writer.
constexpr auto kLimiteEscritura = std::chrono::seconds(10);
constexpr auto kLimiteCierre = std::chrono::seconds(1);

constexpr std::size_t kMaxMensaje = 1 << 20;
constexpr std::size_t kBufferQuieto = 64 << 10;

class ConexionBeast final : public ConexionWS {
 public:
  explicit ConexionBeast(asio::io_context& ioc) : ioc_(ioc), ws_(ioc) {
    // Beast adds its own User-Agent to the opening request; the dial sends
    // no header beyond the protocol's.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.erase(beast::http::field::user_agent); }));
    ws_.text(true);
    // Printers send status messages of a few kilobytes; a larger message
    // ends the connection instead of growing the buffer.
    ws_.read_message_max(kMaxMensaje);
  }

  ~ConexionBeast() override { cortar(); }

  asio::awaitable<Error> abrir(Ctx ctx, const Destino& d);
  asio::awaitable<Error> enviar(Ctx ctx, std::string texto) override;
  asio::awaitable<Res<std::string>> leer(Ctx ctx, std::chrono::milliseconds limite) override;
  asio::awaitable<void> cerrar() override;

 private:
  // Closing the socket ends every operation in flight on it; the connection
  // is finished from then on.
  void cortar() {
    error_code ignorado;
    auto& s = beast::get_lowest_layer(ws_).socket();
    if (s.is_open()) s.close(ignorado);
  }

  asio::io_context& ioc_;
  // Without compression support (the second argument): the opening
  // request offers none, and a peer that switches it on unasked is refused
  // at its first compressed frame rather than inflated.
  websocket::stream<beast::tcp_stream, false> ws_;
  beast::flat_buffer buf_;
  // Beast allows one write in flight; writers take turns here.
  Turno turno_{ioc_};
};

asio::awaitable<Error> ConexionBeast::abrir(Ctx ctx, const Destino& d) {
  // The dial and the opening handshake share one limit.
  Ctx hijo = Contexto::conPlazo(ctx, kLimiteConexion);
  const std::string dial = "dial tcp " + (d.esIP ? textoExtremo({asio::ip::make_address(d.host), d.puerto})
                                                  : d.host + ":" + std::to_string(d.puerto));
  auto s = co_await marcar(hijo, d.host, d.puerto);
  if (Error fin = bajo(ctx, hijo, dial).nombrado().fin()) co_return fin;
  if (!s) co_return s.error();
  beast::get_lowest_layer(ws_).socket() = std::move(*s);

  const std::string_view paso = "websocket: handshake";
  auto [fin, eh] = co_await ws_.async_handshake(d.cabeceraHost, d.objetivo, bajo(ctx, hijo, paso).nombrado());
  if (fin) co_return fin;  // the connection is dropped by the caller
  if (eh) co_return errorDeRed(eh, std::string(paso));
  co_return Error();
}

asio::awaitable<Error> ConexionBeast::enviar(Ctx ctx, std::string texto) {
  if (!co_await turno_.tomar(ctx)) co_return ctx->error();
  struct Soltar {
    Turno& t;
    ~Soltar() { t.soltar(); }
  } soltar{turno_};

  // A frame cut half-way leaves the stream unusable, so an ending context or
  // the write limit closes the connection.
  auto [fin, ec, n] = co_await ws_.async_write(asio::buffer(texto), bajo(ctx, kLimiteEscritura, "write"));
  if (fin) {
    cortar();
    co_return fin;
  }
  co_return errorDeRed(ec, "write");
}

asio::awaitable<Res<std::string>> ConexionBeast::leer(Ctx ctx, std::chrono::milliseconds limite) {
  // Pings and the peer's close are answered by Beast while this read runs.
  // As with a socket deadline, a read that times out finishes the connection.
  // The message is read the way Beast's async_read reads it, in steps of
  // async_read_some until its last frame, all within the one limit: written
  // out, the stream keeps one read operation instead of two nested ones.
  auto como = bajo(ctx, Contexto::conPlazo(ctx, limite), "read");
  Error fin;
  error_code ec;
  do {
    auto tramo = buf_.prepare(ws_.read_size_hint(buf_));
    auto [f, e, n] = co_await ws_.async_read_some(tramo, como);
    buf_.commit(n);
    fin = std::move(f);
    ec = e;
  } while (!fin && !ec && !ws_.is_message_done());
  if (fin) {
    cortar();
    co_return falla(fin);
  }
  if (ec == websocket::error::closed) {
    auto motivo = ws_.reason();
    co_return falla(fmt::format("websocket: close {} {}", static_cast<int>(motivo.code),
                                std::string_view(motivo.reason.data(), motivo.reason.size())),
                    Fallo::cerrada);
  }
  // Said in the user's words, as the MQTT client says it.
  if (ec == websocket::error::message_too_big) co_return falla("mensaje demasiado grande");
  if (ec) co_return falla(errorDeRed(ec, "read"));
  std::string msg = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  if (buf_.capacity() > kBufferQuieto) buf_.shrink_to_fit();  // a large message does not stay resident
  co_return msg;
}

asio::awaitable<void> ConexionBeast::cerrar() {
  if (!beast::get_lowest_layer(ws_).socket().is_open()) co_return;
  if (ws_.is_open()) {
    // Beast sends the close frame and waits for the peer's, briefly; either
    // way the socket is closed below.
    co_await ws_.async_close(websocket::close_code::normal, bajo(Contexto::raiz(ioc_), kLimiteCierre, "close"));
  }
  cortar();
}

}  // namespace

asio::awaitable<Res<std::unique_ptr<ConexionWS>>> wsConectar(Ctx ctx, std::string url) {
  auto d = analizarURL(url, false);
  if (!d) co_return falla(d.error());
  auto c = std::make_unique<ConexionBeast>(ctx->ioc());
  if (Error e = co_await c->abrir(ctx, *d)) co_return falla(e);
  co_return std::unique_ptr<ConexionWS>(std::move(c));
}

}  // namespace fjdx
