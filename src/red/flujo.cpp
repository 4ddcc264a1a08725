/*
 * Opens a connection and carries bytes over it, plain or through TLS. abrirFlujo splits the
 * address, dials and runs the optional handshake under one child context, then hands over the
 * stream. Reads and writes go through the TLS layer when it exists and are awaited with a bajo
 * token; if that reports an ended context or limit, the socket is closed before the error is
 * returned.
 */
#include "red/flujo.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <tuple>

#include "red/bajo.hpp"
#include "red/fallos.hpp"
#include "red/marcar.hpp"
#include "red/tls.hpp"

namespace fjdx {

namespace {

using tcp = asio::ip::tcp;

class FlujoSocket final : public Flujo {
 public:
  explicit FlujoSocket(tcp::socket s) : sock_(std::move(s)) {}
  ~FlujoSocket() override { cerrar(); }

  // Called once, before any read or write, to put TLS over the socket.
  asio::awaitable<Error> cifrar(Ctx ctx, asio::ssl::context& c) {
    tls_.emplace(sock_, c);
    auto [fin, ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, bajo(ctx).nombrado("tls"));
    if (fin) co_return fin;  // the stream is dropped, and with it the socket
    // The name is left empty because TLS reasons already begin with "tls: ", which a name would
    // repeat.
    co_return errorDeRed(ec, "");
  }

  // A read or write cut half-way leaves the stream unusable: whatever ended
  // it, the connection is closed.
  asio::awaitable<Res<std::size_t>> leerAlgo(Ctx ctx, char* p, std::size_t n, Instante hasta) override {
    auto b = asio::buffer(p, n);
    // The limit is the time left until `hasta`: 3 s before it gives 3 s, and a point already past
    // gives a negative limit whose timer is due at once.
    auto como = bajo(ctx, hasta - Instante::clock::now(), "read");
    // Not one conditional expression of two co_awaits: g++ 12 destroys its
    // result twice.
    std::tuple<Error, boost::system::error_code, std::size_t> r;
    if (tls_)
      r = co_await tls_->async_read_some(b, como);
    else
      r = co_await sock_.async_read_some(b, como);
    auto& [fin, ec, leidos] = r;
    if (fin) {
      cerrar();
      co_return falla(fin);
    }
    if (ec) co_return falla(errorDeRed(ec, "read"));
    co_return leidos;
  }

  asio::awaitable<Error> escribir(Ctx ctx, std::string_view datos,
                                  std::chrono::steady_clock::duration limite) override {
    auto b = asio::buffer(datos);
    auto como = bajo(ctx, limite, "write");
    std::tuple<Error, boost::system::error_code, std::size_t> r;
    if (tls_)
      r = co_await asio::async_write(*tls_, b, como);
    else
      r = co_await asio::async_write(sock_, b, como);
    auto& [fin, ec, n] = r;
    if (fin) {
      cerrar();
      co_return fin;
    }
    co_return errorDeRed(ec, "write");
  }

  void cerrar() override {
    boost::system::error_code ignorado;
    // A second call finds the socket closed and does nothing, so the destructor can follow an
    // explicit close.
    if (sock_.is_open()) sock_.close(ignorado);
  }

 private:
  tcp::socket sock_;
  // Holds a reference to sock_, so it is declared after it and destroyed first.
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
};

}  // namespace

asio::awaitable<Res<std::unique_ptr<Flujo>>> abrirFlujo(Ctx ctx, std::string direccion, bool tls,
                                                       std::chrono::steady_clock::duration limite) {
  auto hp = partirDireccion(direccion);
  if (!hp) co_return falla(hp.error());
  // Dial and handshake share this deadline: with a limit of 10 s, a dial that takes 4 s leaves 6 s
  // for the handshake.
  Ctx hijo = Contexto::conPlazo(ctx, limite);
  auto s = co_await marcar(hijo, hp->host, hp->puerto);
  if (!s) co_return falla(s.error());
  auto f = std::make_unique<FlujoSocket>(std::move(*s));
  if (tls) {
    auto* c = tlsImpresora();
    if (!c) co_return falla("tls: no se pudo preparar OpenSSL");
    if (Error e = co_await f->cifrar(hijo, *c)) co_return falla(e);
  }
  co_return std::unique_ptr<Flujo>(std::move(f));
}

}  // namespace fjdx
