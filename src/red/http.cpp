#include "red/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "comun/version.hpp"
#include "red/fallos.hpp"
#include "red/marcar.hpp"
#include "red/tls.hpp"
#include "red/url.hpp"

namespace fjdx {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto comoTupla = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kLimiteCabeceras = 64 * 1024;

bool igualesSinCaso(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Why a TLS handshake failed: OpenSSL's reason, and the verifier's when the
// certificate was refused ("unable to get local issuer certificate",
// "hostname mismatch").
Error errorTLS(const error_code& ec, SSL* ssl) {
  Error e = errorDeRed(ec, "");
  long v = ::SSL_get_verify_result(ssl);
  if (v != X509_V_OK)
    return Error::envolver(fmt::format("{} ({})", e.texto(), ::X509_verify_cert_error_string(v)), e);
  return e;
}

http::request<http::string_body> armar(const PeticionHTTP& p, const std::string& metodo,
                                       const Destino& d) {
  http::request<http::string_body> req;
  req.method_string(metodo);
  req.target(d.objetivo);
  req.version(11);
  req.set(http::field::host, d.cabeceraHost);
  req.set(http::field::user_agent, kAgente);
  for (const auto& [n, v] : p.cabeceras) {
    // The body is framed here; a caller's own framing headers would contradict it.
    if (igualesSinCaso(n, "Content-Length") || igualesSinCaso(n, "Transfer-Encoding")) continue;
    if (igualesSinCaso(n, "Host") || igualesSinCaso(n, "User-Agent"))
      req.set(n, v);
    else
      req.insert(n, v);
  }
  if (!p.cuerpo.empty() || metodo == "POST" || metodo == "PUT" || metodo == "PATCH") {
    req.body() = p.cuerpo;
    req.content_length(p.cuerpo.size());
  }
  return req;
}

bool cabeceraValida(const std::pair<std::string, std::string>& c) {
  auto malo = [](char ch) { return ch == '\r' || ch == '\n' || ch == '\0'; };
  return !c.first.empty() && std::ranges::none_of(c.first, [](char ch) { return ch == ':' || ch == ' '; }) &&
         std::ranges::none_of(c.first, malo) && std::ranges::none_of(c.second, malo);
}

// Sends the request and reads the answer over an open stream (plain or TLS).
// Returns the step's error when no headers came; after the headers, a failed
// read only ends the body.
template <class Flujo>
asio::awaitable<Res<RespuestaHTTP>> conversar(Flujo& f, const http::request<http::string_body>& req,
                                              bool esHead, std::size_t maxCuerpo) {
  auto [ew, nw] = co_await http::async_write(f, req, comoTupla);
  if (ew) co_return falla(errorDeRed(ew, "write"));

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kLimiteCabeceras);
  parser.body_limit(boost::none);  // the body is cut below, at maxCuerpo
  if (esHead) parser.skip(true);
  auto [eh, nh] = co_await http::async_read_header(f, buf, parser, comoTupla);
  if (eh) co_return falla(errorDeRed(eh, ""));

  RespuestaHTTP r;
  r.estado = parser.get().result_int();
  for (const auto& c : parser.get())
    r.cabeceras.emplace_back(std::string(c.name_string()), std::string(c.value()));

  std::array<char, 16 * 1024> trozo;
  while (!parser.is_done() && r.cuerpo.size() < maxCuerpo) {
    std::size_t cabe = std::min(trozo.size(), maxCuerpo - r.cuerpo.size());
    parser.get().body().data = trozo.data();
    parser.get().body().size = cabe;
    auto [eb, nb] = co_await http::async_read(f, buf, parser, comoTupla);
    r.cuerpo.append(trozo.data(), cabe - parser.get().body().size);
    if (eb && eb != http::error::need_buffer) break;  // keep what came
  }
  co_return r;
}

}  // namespace

std::string RespuestaHTTP::cabecera(std::string_view nombre) const {
  for (const auto& [n, v] : cabeceras)
    if (igualesSinCaso(n, nombre)) return v;
  return "";
}

std::vector<std::string> RespuestaHTTP::valores(std::string_view nombre) const {
  std::vector<std::string> vs;
  for (const auto& [n, v] : cabeceras)
    if (igualesSinCaso(n, nombre)) vs.push_back(v);
  return vs;
}

asio::awaitable<Res<RespuestaHTTP>> ClienteHTTP::hacer(Ctx ctx, PeticionHTTP p) const {
  const std::string metodo = p.metodo.empty() ? std::string("GET") : p.metodo;
  const std::string prefijo = fmt::format("{} \"{}\"", metodo, p.url);
  auto envolver = [&](const Error& e) { return Error::envolver(prefijo + ": " + e.texto(), e); };

  auto d = analizarURL(p.url, true);
  if (!d) co_return falla(d.error());
  for (const auto& c : p.cabeceras)
    if (!cabeceraValida(c)) co_return falla(fmt::format("{}: cabecera no válida: \"{}\"", prefijo, c.first));

  // The client's own limit is a child context: it ends with the caller's
  // context too, and whichever ended first says what the error is.
  Ctx hijo = Contexto::conPlazo(ctx, limite_);
  auto errorFin = [&]() -> Error {
    if (ctx->terminado()) return envolver(ctx->error());
    return Error::nuevo(prefijo + ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                        Fallo::limiteCliente);
  };

  auto s = co_await marcar(hijo, d->host, d->puerto);
  if (hijo->terminado()) co_return falla(errorFin());
  if (!s) co_return falla(envolver(s.error()));
  tcp::socket sock = std::move(*s);
  // From here closing the socket ends whatever step is running, and any later
  // step fails at once, so an ending between two steps is not missed either.
  auto reg = hijo->alTerminar([&] {
    error_code ignorado;
    sock.close(ignorado);
  });
  if (hijo->terminado()) co_return falla(errorFin());

  auto req = armar(p, metodo, *d);
  const bool esHead = metodo == "HEAD";
  Res<RespuestaHTTP> r;
  if (!d->tls) {
    r = co_await conversar(sock, req, esHead, maxCuerpo_);
  } else {
    auto* ctxTLS = tlsVerificado();
    if (!ctxTLS) co_return falla(prefijo + ": tls: no se pudo preparar OpenSSL");
    asio::ssl::stream<tcp::socket&> tls(sock, *ctxTLS);
    SSL* ssl = tls.native_handle();
    // SNI carries names only; the certificate is checked against the name or
    // the address (OpenSSL reads an address given here as one).
    if (!d->esIP) ::SSL_set_tlsext_host_name(ssl, d->host.c_str());
    ::SSL_set1_host(ssl, d->host.c_str());
    auto [eh] = co_await tls.async_handshake(asio::ssl::stream_base::client, comoTupla);
    if (hijo->terminado()) co_return falla(errorFin());
    if (eh) co_return falla(envolver(errorTLS(eh, ssl)));
    r = co_await conversar(tls, req, esHead, maxCuerpo_);
  }
  // Once headers came the answer stands, whatever ended the body; before
  // that, an ended context is the reason rather than the closed socket.
  if (!r && hijo->terminado()) co_return falla(errorFin());
  if (!r) co_return falla(envolver(r.error()));
  co_return r;
}

const ClienteHTTP& clienteHTTP() {
  static const ClienteHTTP c(std::chrono::seconds(8), 4 * 1024 * 1024);
  return c;
}

}  // namespace fjdx
