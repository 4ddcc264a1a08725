#include "red/http.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "comun/version.hpp"
#include "red/bajo.hpp"
#include "red/fallos.hpp"
#include "red/pasos_http.hpp"
#include "red/marcar.hpp"
#include "red/reuso.hpp"
#include "red/tls.hpp"
#include "red/url.hpp"

namespace fjdx {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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

// What became of one request on one connection: the answer or the step's
// error, whether the request left whole, whether any byte of an answer
// came, and whether the connection may carry another request.
struct Intercambio {
  Res<RespuestaHTTP> r;
  bool enviada = false;
  bool algoRecibido = false;
  bool reutilizable = false;
};

// How much of the body the next read may bring: what is left of a declared
// length, else as much as has come so far (from 1 KiB), so the text grows
// the way appends would; never past 16 KiB a read nor past maxCuerpo.
std::size_t trozoCuerpo(std::size_t hay, std::size_t maxCuerpo, boost::optional<std::uint64_t> falta) {
  constexpr std::size_t kTrozo = 16 * 1024;
  std::size_t cabe = std::min(kTrozo, maxCuerpo - hay);
  if (falta) return static_cast<std::size_t>(std::min<std::uint64_t>(cabe, std::max<std::uint64_t>(*falta, 1)));
  return std::min(cabe, std::max<std::size_t>(hay, 1024));
}

// The text for a body of a declared length, up to maxCuerpo (apart from
// the conversation so that its frame keeps no slot for the length).
void reservarCuerpo(std::string& cuerpo, boost::optional<std::uint64_t> largo, std::size_t maxCuerpo) {
  if (largo) cuerpo.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*largo, maxCuerpo)));
}

// Sends the request and reads the answer over an open stream (plain or TLS),
// every step under `ctx` (the request's). The step's error when no headers
// came; after the headers, a failed read only ends the body. The connection
// stays usable only after an answer read to its end that keeps it alive,
// with nothing more behind it.
template <class Flujo>
asio::awaitable<Intercambio> conversar(const Ctx& ctx, Flujo& f, const http::request<http::string_body>& req,
                                       bool esHead, std::size_t maxCuerpo) {
  Intercambio x;
  auto [fw, ew, nw] = co_await escribirHTTP(f, req, ctx);
  if (fw || ew) {
    x.r = falla(fw ? fw : errorDeRed(ew, "write"));
    co_return x;
  }
  x.enviada = true;

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kLimiteCabeceras);
  parser.body_limit(boost::none);  // the body is cut below, at maxCuerpo
  if (esHead) parser.skip(true);
  auto [fh, eh, nh] = co_await leerHTTP(f, buf, parser, ctx, HastaHTTP::cabecera);
  if (fh || eh) {
    x.algoRecibido = nh > 0 || buf.size() > 0 || parser.got_some();
    x.r = falla(fh ? fh : errorDeRed(eh, ""));
    co_return x;
  }
  x.algoRecibido = true;

  RespuestaHTTP r;
  r.estado = parser.get().result_int();
  for (const auto& c : parser.get())
    r.cabeceras.emplace_back(std::string(c.name_string()), std::string(c.value()));

  // The body is parsed straight into the answer's text, a piece at a time:
  // no buffer of its own in this frame, which stays alive for as long as the
  // request is in flight (a farm's printers each have one). A declared
  // length sizes the text once, up to maxCuerpo: a large answer then takes
  // one block of its own, given back whole when the text goes, instead of a
  // chain of ever larger copies whose freed pages the heap would keep.
  // Reserving only sets the capacity aside; a page is used once bytes come.
  if (!esHead) reservarCuerpo(r.cuerpo, parser.content_length(), maxCuerpo);
  bool roto = false;
  while (!parser.is_done() && r.cuerpo.size() < maxCuerpo) {
    const std::size_t hay = r.cuerpo.size();
    const std::size_t cabe = trozoCuerpo(hay, maxCuerpo, parser.content_length_remaining());
    r.cuerpo.resize(hay + cabe);
    parser.get().body().data = r.cuerpo.data() + hay;
    parser.get().body().size = cabe;
    auto [fb, eb, nb] = co_await leerHTTP(f, buf, parser, ctx, HastaHTTP::fin);
    r.cuerpo.resize(hay + cabe - parser.get().body().size);
    if (fb || (eb && eb != http::error::need_buffer)) {  // keep what came
      roto = true;
      break;
    }
  }
  x.reutilizable = !roto && parser.is_done() && parser.keep_alive() && buf.size() == 0;
  x.r = std::move(r);
  co_return x;
}

asio::awaitable<Intercambio> conversar(const Ctx& ctx, Conexion& c, const http::request<http::string_body>& req,
                                       bool esHead, std::size_t maxCuerpo) {
  if (c.tls) co_return co_await conversar(ctx, *c.tls, req, esHead, maxCuerpo);
  co_return co_await conversar(ctx, c.sock, req, esHead, maxCuerpo);
}

// A request's fixed parts, worked out once before its attempts.
struct Pedido {
  std::string prefijo;  // `METHOD "url"`, the start of every error
  Destino d;
  std::string origen;
  http::request<http::string_body> req;
  bool esHead = false;
  bool idempotente = false;  // sending it again cannot apply anything twice
};

// Where requests of one origin may share connections.
std::string origenDe(const Destino& d) {
  return fmt::format("{}://{}:{}", d.tls ? "https" : "http", d.host, d.puerto);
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

ClienteHTTP::ClienteHTTP(std::chrono::milliseconds limite, std::size_t maxCuerpo, Reuso reuso)
    : limite_(limite), maxCuerpo_(maxCuerpo),
      reserva_(std::make_shared<Reserva>(reuso.porOrigen, reuso.ocio, reuso.dns)) {}

void ClienteHTTP::cerrar() const {
  if (reserva_) reserva_->cerrar();
}

namespace {

// A new connection to the request's origin: addresses (from the pool's cache
// when there is a pool), the dial, and for https the handshake with the
// site's TLS settings, SNI and the host-name check, offering the origin's
// last session for resumption. The context's end closes the socket.
asio::awaitable<Res<std::shared_ptr<Conexion>>> abrir(Ctx ctx, Reserva* g, const Destino& d,
                                                      const std::string& origen) {
  Res<Extremos> ex;
  if (g)
    ex = co_await g->extremos(ctx, origen, d.host, d.puerto);
  else
    ex = co_await resolver(ctx, d.host, d.puerto);
  if (!ex) co_return falla(ex.error());
  auto s = co_await marcarA(ctx, std::move(*ex));
  if (!s) {
    if (g) g->olvidarExtremos(origen);
    co_return falla(s.error());
  }
  auto c = std::make_shared<Conexion>(std::move(*s));
  if (!d.tls) co_return c;

  auto* ctxTLS = tlsVerificado();
  if (!ctxTLS) co_return falla("tls: no se pudo preparar OpenSSL");
  c->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c->sock, *ctxTLS);
  SSL* ssl = c->tls->native_handle();
  // SNI carries names only; the certificate is checked against the name or
  // the address (OpenSSL reads an address given here as one). A resumed
  // session is one whose certificate passed these same checks for this
  // origin; a session the server no longer knows ends in a full handshake.
  if (!d.esIP) ::SSL_set_tlsext_host_name(ssl, d.host.c_str());
  ::SSL_set1_host(ssl, d.host.c_str());
  if (g)
    if (SSL_SESSION* ses = g->sesion(origen)) ::SSL_set_session(ssl, ses);
  auto [fin, eh] = co_await c->tls->async_handshake(asio::ssl::stream_base::client, bajo(ctx));
  if (fin) co_return falla(fin);  // the connection is dropped
  if (eh) co_return falla(errorTLS(eh, ssl));
  co_return c;
}

}  // namespace

namespace {

Error envolverEn(const std::string& prefijo, const Error& e) { return Error::envolver(prefijo + ": " + e.texto(), e); }

Res<Pedido> preparar(const PeticionHTTP& p) {
  Pedido pe;
  const std::string metodo = p.metodo.empty() ? std::string("GET") : p.metodo;
  pe.prefijo = fmt::format("{} \"{}\"", metodo, p.url);
  auto d = analizarURL(p.url, true);
  if (!d) return falla(d.error());
  for (const auto& c : p.cabeceras)
    if (!cabeceraValida(c)) return falla(fmt::format("{}: cabecera no válida: \"{}\"", pe.prefijo, c.first));
  pe.d = std::move(*d);
  pe.origen = origenDe(pe.d);
  pe.req = armar(p, metodo, pe.d);
  pe.esHead = metodo == "HEAD";
  pe.idempotente = p.repetible || metodo == "GET" || metodo == "HEAD" || metodo == "OPTIONS";
  return pe;
}

// Why a request ended early: the caller's context ended, or else the
// client's own limit passed.
Error errorFin(const Ctx& ctx, const Pedido& pe) {
  if (ctx->terminado()) return envolverEn(pe.prefijo, ctx->error());
  return Error::nuevo(pe.prefijo + ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                      Fallo::limiteCliente);
}

// A connection for one attempt: a place in the pool when there is one, and
// a new connection unless the place came with a kept-alive one. With
// `nueva`, the pool's idle connections are not used.
asio::awaitable<Res<Reserva::Prestamo>> conexionPara(Ctx ctx, Reserva* g, const Pedido& pe, bool nueva) {
  Res<Reserva::Prestamo> pr = Reserva::Prestamo();
  if (g) pr = co_await g->tomar(ctx, pe.origen, nueva);
  if (!pr || pr->conexion) co_return pr;
  auto c = co_await abrir(ctx, g, pe.d, pe.origen);
  if (!c) co_return falla(c.error());
  pr->conexion = std::move(*c);
  co_return pr;
}

}  // namespace

asio::awaitable<Res<RespuestaHTTP>> ClienteHTTP::hacer(Ctx ctx, PeticionHTTP p) const {
  const auto pe = preparar(p);
  if (!pe) co_return falla(pe.error());
  // The client's own limit is a child context: it ends with the caller's
  // context too, and whichever ended first says what the error is. It counts
  // from here, so waiting for a pooled connection is part of it.
  Ctx hijo = Contexto::conPlazo(ctx, limite_);
  const auto grupo = reserva_;  // the pool outlives this request, whatever happens to the client

  for (int intento = 0;; ++intento) {
    auto pr = co_await conexionPara(hijo, grupo.get(), *pe, intento > 0);
    if (hijo->terminado()) co_return falla(errorFin(ctx, *pe));
    if (!pr) co_return falla(envolverEn(pe->prefijo, pr.error()));
    const auto c = pr->conexion;
    Intercambio x = co_await conversar(hijo, *c, pe->req, pe->esHead, maxCuerpo_);
    // Once headers came the answer stands, whatever ended the body; before
    // that, an ended context is the reason.
    if (!x.r && hijo->terminado()) co_return falla(errorFin(ctx, *pe));
    if (!x.r) {
      // A reused connection the peer had already given up: once more on a
      // new one, when the peer cannot have applied this request.
      const bool otraVez = intento == 0 && pr->reusada() && !x.algoRecibido && (!x.enviada || pe->idempotente);
      pr->devolver(false);
      if (otraVez) continue;
      co_return falla(envolverEn(pe->prefijo, x.r.error()));
    }
    // An answer came, so the session (and any ticket sent after the
    // handshake) is complete: the next new connection may resume it.
    if (grupo && c->tls) grupo->guardarSesion(pe->origen, c->tls->native_handle());
    pr->devolver(x.reutilizable && !hijo->terminado());
    co_return std::move(x.r);
  }
}

const ClienteHTTP& clienteHTTP() {
  static const ClienteHTTP c(std::chrono::seconds(8), 4 * 1024 * 1024,
                             Reuso{.porOrigen = 1, .ocio = std::chrono::seconds(15)});
  return c;
}

}  // namespace fjdx
