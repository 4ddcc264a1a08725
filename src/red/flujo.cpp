#include "red/flujo.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>

#include "red/fallos.hpp"
#include "red/marcar.hpp"
#include "red/tls.hpp"

namespace fjdx {

namespace {

using tcp = asio::ip::tcp;
constexpr auto comoTupla = asio::as_tuple(asio::use_awaitable);

class FlujoSocket final : public Flujo {
 public:
  explicit FlujoSocket(tcp::socket s) : sock_(std::move(s)) {}
  ~FlujoSocket() override { cerrar(); }

  // Called once, before any read or write, to put TLS over the socket.
  asio::awaitable<Error> cifrar(Ctx ctx, asio::ssl::context& c) {
    tls_.emplace(sock_, c);
    auto reg = ctx->alTerminar([this] { cerrar(); });
    if (ctx->terminado()) co_return ctx->error();
    auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, comoTupla);
    if (ctx->terminado()) co_return Error::envolver("tls: " + ctx->error().texto(), ctx->error());
    co_return errorDeRed(ec, "");
  }

  asio::awaitable<Res<std::size_t>> leerAlgo(Ctx ctx, char* p, std::size_t n, Instante hasta) override {
    Ctx plazo = Contexto::conPlazo(ctx, hasta - Instante::clock::now());
    auto reg = plazo->alTerminar([this] { cerrar(); });
    if (plazo->terminado()) co_return falla(fin(ctx, "read"));
    auto b = asio::buffer(p, n);
    auto [ec, leidos] = tls_ ? co_await tls_->async_read_some(b, comoTupla)
                             : co_await sock_.async_read_some(b, comoTupla);
    if (plazo->terminado()) co_return falla(fin(ctx, "read"));
    if (ec) co_return falla(errorDeRed(ec, "read"));
    co_return leidos;
  }

  asio::awaitable<Error> escribir(Ctx ctx, std::string_view datos,
                                  std::chrono::steady_clock::duration limite) override {
    Ctx plazo = Contexto::conPlazo(ctx, limite);
    auto reg = plazo->alTerminar([this] { cerrar(); });
    if (plazo->terminado()) co_return fin(ctx, "write");
    auto b = asio::buffer(datos);
    auto [ec, n] = tls_ ? co_await asio::async_write(*tls_, b, comoTupla)
                        : co_await asio::async_write(sock_, b, comoTupla);
    if (plazo->terminado()) co_return fin(ctx, "write");
    co_return errorDeRed(ec, "write");
  }

  void cerrar() override {
    boost::system::error_code ignorado;
    if (sock_.is_open()) sock_.close(ignorado);
  }

 private:
  static Error fin(const Ctx& ctx, const char* que) {
    return ctx->terminado() ? ctx->error() : errorDeRed(asio::error::timed_out, que);
  }

  tcp::socket sock_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
};

}  // namespace

asio::awaitable<Res<std::unique_ptr<Flujo>>> abrirFlujo(Ctx ctx, std::string direccion, bool tls,
                                                       std::chrono::steady_clock::duration limite) {
  auto hp = partirDireccion(direccion);
  if (!hp) co_return falla(hp.error());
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
