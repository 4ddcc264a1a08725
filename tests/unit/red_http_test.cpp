// ClienteHTTP against peers written with plain sockets (no Beast), so that the
// client and its test peers cannot share a parsing bug. Everything stays on
// loopback.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "http_guion.hpp"
#include "red/contexto.hpp"
#include "red/fallos.hpp"
#include "red/http.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using prueba::tupla;

// Ends in a slash so file names can be appended directly. It must stay above raizDePrueba, which
// uses it during static initialization: within one source file, such variables are initialized in
// the order they are defined.
const std::string kDatos = std::string(FJDX_DIR_PRUEBAS) + "/unit/datos/red/";

// Port 0 lets the system pick a free port, so tests can run side by side; local_endpoint() then
// tells which one. This constructor opens, binds and listens, and throws if the address cannot be
// used, which hostsYPuertos relies on.
tcp::acceptor escucharHTTP(asio::io_context& ioc, const char* ip = "127.0.0.1") {
  return tcp::acceptor(ioc, tcp::endpoint(asio::ip::make_address(ip), 0));
}

std::string minusculas(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one request off the wire (the head up to the blank line, then as many
// body bytes as its Content-Length says) and returns its raw bytes; "" when
// the connection ends first.
template <class Flujo>
asio::awaitable<std::string> leerPeticion(Flujo& s) {
  auto p = co_await prueba::leerPeticion(s);
  co_return p ? p->cabeza + p->cuerpo : std::string();
}

// Waits until the client drops the connection; false when it still holds it
// after 2 s (a client waiting for bytes that will not come), which is less
// than the clients' limits in these tests.
asio::awaitable<bool> esperarCierreHTTP(tcp::socket& s) {
  // The timer limits the wait by closing the socket, which makes the pending read fail. The loop
  // below therefore ends the same way whether the client left or the time ran out, and the timer
  // has to tell the two apart.
  asio::steady_timer t(s.get_executor(), 2s);
  t.async_wait([&s](auto ec) {
    if (!ec) s.close();
  });
  // Bytes that still arrive are thrown away; only an error, such as end of file or a reset, ends
  // the loop.
  char c;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), tupla);
    if (ec) break;
  }
  // cancel() returns how many waits it stopped: 1 if the timer was still pending, so the client
  // left in time, and 0 if it had already fired. A cancelled wait completes with an error, so its
  // handler leaves the socket alone.
  bool aTiempo = t.cancel() > 0;
  co_return aTiempo;
}

// What the peer saw of the client. soltada also stays false when the peer itself closes, since
// servirUna then returns without waiting.
struct Servido {
  std::string peticion;
  bool soltada = false;  // the client dropped the connection by itself
};

// One connection: reads the request (unless told not to), writes `respuesta` as given, then
// either closes (the end of a body without length) or waits for the client
// to drop the connection.
asio::awaitable<Servido> servirUna(tcp::acceptor& a, std::string respuesta, bool cerrar = false,
                                   bool leerAntes = true) {
  Servido r;
  auto [ec, s] = co_await a.async_accept(tupla);
  if (ec) co_return r;
  if (leerAntes) r.peticion = co_await leerPeticion(s);
  // The result is ignored on purpose: a client that has read enough may drop the connection while
  // a long answer is still being written. tupla delivers that error as a value instead of throwing
  // it.
  co_await asio::async_write(s, asio::buffer(respuesta), tupla);
  if (cerrar) {
    // The error_code form of shutdown does not throw, so a client that has already gone does not
    // break the test.
    boost::system::error_code e;
    s.shutdown(tcp::socket::shutdown_both, e);
    co_return r;
  }
  r.soltada = co_await esperarCierreHTTP(s);
  co_return r;
}

std::string url(const tcp::acceptor& a, std::string ruta = "/") {
  return "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + ruta;
}

TEST(ClienteHTTP, enviaLaPeticionYLeeLaRespuesta) {
  asio::io_context ioc;
  auto a = escucharHTTP(ioc);
  const std::string puerto = std::to_string(a.local_endpoint().port());
  ClienteHTTP cli(5s, 1 << 20);
  // The fragment belongs to the client side and must not reach the wire, whereas %20 must travel
  // as written, neither decoded nor escaped again.
  PeticionHTTP p{"POST", url(a, "/api/x?y=1&z=%20#fragmento"), {{"X-Api-Key", "k1"}, {"Accept", "a/b"}},
                 R"({"a":1})"};
  // The && from awaitable_operators runs the peer and the client at the same time on one
  // io_context and gives both results as a tuple; awaiting one before the other would leave each
  // waiting for its counterpart. The lambda captures by reference, which holds because it and the
  // call to correr are in the same full expression, so it outlives its coroutine.
  auto [srv, res] = prueba::correr(ioc, [&]() -> asio::awaitable<std::tuple<Servido, Res<RespuestaHTTP>>> {
    co_return co_await (servirUna(a,
                                  "HTTP/1.1 201 Created\r\n"
                                  "X-Uno: a\r\nset-cookie: 1\r\nSet-Cookie: 2\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n"
                                  "5\r\nhola \r\n5\r\nmundo\r\n0\r\n\r\n") &&
                        cli.hacer(Contexto::raiz(ioc), p));
  }());
  ASSERT_TRUE(res) << res.error().texto();
  EXPECT_EQ(res->estado, 201);
  EXPECT_EQ(res->cuerpo, "hola mundo");
  // Header names are matched without regard to case. Repeated headers are all kept in order of
  // arrival, and a header that is not there reads as an empty string.
  EXPECT_EQ(res->cabecera("x-UNO"), "a");
  EXPECT_EQ(res->valores("SET-COOKIE"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(res->cabecera("no-esta"), "");
  // The peer left the connection open after the last chunk, so this shows that the client closed
  // it by itself.
  EXPECT_TRUE(srv.soltada);

  const std::string& q = srv.peticion;
  EXPECT_TRUE(q.starts_with("POST /api/x?y=1&z=%20 HTTP/1.1\r\n")) << q;
  EXPECT_NE(q.find("\r\nHost: 127.0.0.1:" + puerto + "\r\n"), std::string::npos) << q;
  EXPECT_NE(q.find("\r\nUser-Agent: ConectorForjadex/2.0.0\r\n"), std::string::npos) << q;
  EXPECT_NE(q.find("\r\nX-Api-Key: k1\r\n"), std::string::npos) << q;
  EXPECT_NE(q.find("\r\nAccept: a/b\r\n"), std::string::npos) << q;
  // The body {"a":1} is 7 bytes long; the caller gave no length, so the client has to count it.
  EXPECT_NE(q.find("\r\nContent-Length: 7\r\n"), std::string::npos) << q;
  EXPECT_TRUE(q.ends_with("\r\n\r\n{\"a\":1}")) << q;
  // Offering an encoding would allow servers to send a compressed body. The request is lowered
  // first so that no spelling of the header slips by.
  EXPECT_EQ(minusculas(q).find("accept-encoding"), std::string::npos) << q;
}

// How the end of a body is found, and which answers have none. The peer keeps
// the connection open after the answer unless it says otherwise, so a client
// that waits for a body that will not come fails here.
TEST(ClienteHTTP, marcosDelCuerpo) {
  // The last three rows have no body whatever their headers say: HEAD announces 50 bytes and the
  // 304 announces 20, yet none follow. A 404 or a 302 is a normal result and not an error, and the
  // redirect is handed to the caller instead of being followed.
  struct Caso {
    const char* nombre;
    const char* metodo;
    std::string respuesta;
    bool cerrar;
    int estado;
    std::string cuerpo;
  } casos[] = {
      {"longitud", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", false, 200, "abcd"},
      {"troceado", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, 200,
       "abc"},
      {"hastaElCierre", "GET", "HTTP/1.1 200 OK\r\n\r\nsin longitud", true, 200, "sin longitud"},
      {"errorEsRespuesta", "GET", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nno existe", false, 404,
       "no existe"},
      {"redireccionNoSeSigue", "GET", "HTTP/1.1 302 Found\r\nLocation: /otra\r\nContent-Length: 0\r\n\r\n", false,
       302, ""},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", false, 200, ""},
      {"sinContenido", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      {"noModificado", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 20\r\n\r\n", false, 304, ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    asio::io_context ioc;
    auto a = escucharHTTP(ioc);
    ClienteHTTP cli(5s, 1 << 20);
    PeticionHTTP p{c.metodo, url(a)};
    auto [srv, res] = prueba::correr(ioc, [&]() -> asio::awaitable<std::tuple<Servido, Res<RespuestaHTTP>>> {
      co_return co_await (servirUna(a, c.respuesta, c.cerrar) && cli.hacer(Contexto::raiz(ioc), p));
    }());
    ASSERT_TRUE(res) << res.error().texto();
    EXPECT_EQ(res->estado, c.estado);
    EXPECT_EQ(res->cuerpo, c.cuerpo);
    // When the peer closes first, soltada stays false and says nothing about the client.
    if (!c.cerrar) {
      EXPECT_TRUE(srv.soltada);
    }
  }
}

TEST(ClienteHTTP, cuerpoLimitadoAlMaximo) {
  // The body is 200 times the client's limit of 1000 bytes. Too long a body is cut and still
  // counts as success.
  const std::string grande(200'000, 'x');
  std::string troceado = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 2710 is 10000 in hexadecimal, so 20 chunks carry the same 200000 bytes as the Content-Length
  // answer. The limit falls inside the first chunk.
  for (int i = 0; i < 20; ++i) troceado += "2710\r\n" + grande.substr(0, 10'000) + "\r\n";
  troceado += "0\r\n\r\n";
  for (const std::string& respuesta :
       {"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + grande, troceado}) {
    asio::io_context ioc;
    auto a = escucharHTTP(ioc);
    ClienteHTTP cli(5s, 1000);
    PeticionHTTP p{"GET", url(a)};
    auto [srv, res] = prueba::correr(ioc, [&]() -> asio::awaitable<std::tuple<Servido, Res<RespuestaHTTP>>> {
      co_return co_await (servirUna(a, respuesta) && cli.hacer(Contexto::raiz(ioc), p));
    }());
    ASSERT_TRUE(res) << res.error().texto();
    EXPECT_EQ(res->cuerpo, std::string(1000, 'x'));
    // Having reached its limit, the client must hang up without reading the rest, even though the
    // peer still has data to send.
    EXPECT_TRUE(srv.soltada);
  }
}

// A body of many reads arrives whole and in order under each framing, and a
// limit that falls inside a read cuts it at exactly that many bytes.
TEST(ClienteHTTP, cuerpoDeMuchasLecturas) {
  std::string cuerpo(150'001, '\0');
  // The i / 251 term shifts the pattern by one letter every 251 bytes, so a block that is lost,
  // repeated or out of place shows up. Byte 251 is (1757 + 1) % 26 = 16, a 'q', where the plain
  // pattern would give 'p'.
  for (std::size_t i = 0; i < cuerpo.size(); ++i) cuerpo[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  std::string troceado = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes grow as 1, 4, 13, 40 and so on, so that chunk borders fall at many different
  // places within the reads. i moves on by the old n before n grows. The last piece is shorter
  // than n because substr stops at the end, which is why the header uses parte.size().
  for (std::size_t i = 0, n = 1; i < cuerpo.size(); i += n, n = n * 3 + 1) {
    const std::string parte = cuerpo.substr(i, n);
    troceado += fmt::format("{:x}\r\n{}\r\n", parte.size(), parte);
  }
  troceado += "0\r\n\r\n";
  // The three ways of ending a body, around the same content. Only the one without a length needs
  // the peer to close. The 150001 in the first row has to match the size of cuerpo.
  const struct {
    const char* nombre;
    std::string respuesta;
    bool cerrar;
  } marcos[] = {
      {"longitud", "HTTP/1.1 200 OK\r\nContent-Length: 150001\r\n\r\n" + cuerpo, false},
      {"troceado", troceado, false},
      {"hastaElCierre", "HTTP/1.1 200 OK\r\n\r\n" + cuerpo, true},
  };
  for (const auto& m : marcos) {
    // The first limit, 1 MiB, is above the body size and must cut nothing. The second, 40000,
    // falls inside the chunk that covers bytes 14757 to 44281, so the cut is not on a chunk
    // border.
    for (std::size_t maximo : {std::size_t{1} << 20, std::size_t{40'000}}) {
      SCOPED_TRACE(fmt::format("{}, máximo {}", m.nombre, maximo));
      asio::io_context ioc;
      auto a = escucharHTTP(ioc);
      ClienteHTTP cli(5s, maximo);
      PeticionHTTP p{"GET", url(a)};
      auto [srv, res] = prueba::correr(ioc, [&]() -> asio::awaitable<std::tuple<Servido, Res<RespuestaHTTP>>> {
        co_return co_await (servirUna(a, m.respuesta, m.cerrar) && cli.hacer(Contexto::raiz(ioc), p));
      }());
      ASSERT_TRUE(res) << res.error().texto();
      // substr returns the whole body when maximo is larger than it, so one check serves both
      // limits.
      EXPECT_EQ(res->cuerpo, cuerpo.substr(0, maximo));
    }
  }
}

// After the headers, whatever stops the body keeps what was read: the peer
// closing mid-way, or the client's limit passing while the peer is silent.
TEST(ClienteHTTP, cuerpoCortadoSeConserva) {
  // Promises 1000 bytes and sends 300, so the client cannot take the body for complete.
  const std::string parcial = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nX-A: b\r\n\r\n" + std::string(300, 'y');
  for (bool cerrar : {true, false}) {
    SCOPED_TRACE(cerrar ? "el par cierra" : "vence el límite");
    asio::io_context ioc;
    auto a = escucharHTTP(ioc);
    // The client's 400 ms must stay under the 2 s that esperarCierreHTTP waits. Otherwise the peer
    // would close first and the second round would repeat the first one.
    ClienteHTTP cli(400ms, 1 << 20);
    PeticionHTTP p{"GET", url(a)};
    auto [srv, res] = prueba::correr(ioc, [&]() -> asio::awaitable<std::tuple<Servido, Res<RespuestaHTTP>>> {
      co_return co_await (servirUna(a, parcial, cerrar) && cli.hacer(Contexto::raiz(ioc), p));
    }());
    // A cut body is reported as success with the status and headers intact; a caller that needs
    // all of it has to compare the length itself.
    ASSERT_TRUE(res) << res.error().texto();
    EXPECT_EQ(res->estado, 200);
    EXPECT_EQ(res->cabecera("x-a"), "b");
    EXPECT_EQ(res->cuerpo, std::string(300, 'y'));
  }
}

TEST(ClienteHTTP, conexionRechazada) {
  asio::io_context ioc;
  std::uint16_t puerto;
  {
    // The inner block closes the acceptor at its end, which leaves a port number that was just
    // free and has no listener, so dialling it is refused.
    auto a = escucharHTTP(ioc);
    puerto = a.local_endpoint().port();
  }
  const std::string u = "http://127.0.0.1:" + std::to_string(puerto) + "/x";
  // The temporary client lives until the end of the full expression, which covers the whole run of
  // its coroutine.
  auto res = prueba::correr(ioc, ClienteHTTP(2s, 100).hacer(Contexto::raiz(ioc), {"GET", u}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().fallo(), Fallo::rechazada);
  EXPECT_EQ(res.error().texto(),
            "GET \"" + u + "\": dial tcp 127.0.0.1:" + std::to_string(puerto) + ": connect: connection refused");
}

// A peer that takes the connection (the kernel's backlog does) and never
// answers. Which context ended decides the error.
TEST(ClienteHTTP, sinRespuestaSegunQuienTermina) {
  // Three ways to give up on a silent peer: the client's own limit, a deadline in the caller's
  // context, and a cancellation by the caller. The first two share the words "context deadline
  // exceeded" but have different Fallo values, so code should tell them apart by fallo() and not
  // by text.
  enum Modo { limiteDelCliente, plazoDelLlamador, cancelacion };
  struct Caso {
    Modo modo;
    Fallo fallo;
    std::string finDelTexto;
  } casos[] = {
      {limiteDelCliente, Fallo::limiteCliente,
       ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {plazoDelLlamador, Fallo::plazo, ": context deadline exceeded"},
      {cancelacion, Fallo::cancelado, ": context canceled"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(static_cast<int>(c.modo));
    asio::io_context ioc;
    auto a = escucharHTTP(ioc);
    // The client's limit is short only in its own row. In the others it is 8 s, so that the
    // caller's 300 ms comes first and decides the error.
    ClienteHTTP cli(c.modo == limiteDelCliente ? 300ms : 8000ms, 100);
    Ctx raiz = Contexto::raiz(ioc);
    Ctx ctx = c.modo == plazoDelLlamador ? Contexto::conPlazo(raiz, 300ms) : Contexto::hijo(raiz);
    asio::steady_timer t(ioc, 300ms);
    // The timer is armed only for the cancellation row. The handler uses ctx by reference, which
    // works because ctx lives through the correr call that runs it.
    if (c.modo == cancelacion) t.async_wait([&](auto) { ctx->cancelar(); });
    auto antes = std::chrono::steady_clock::now();
    auto res = prueba::correr(ioc, cli.hacer(ctx, {"PUT", url(a), {}, "dato"}));
    auto tardo = std::chrono::steady_clock::now() - antes;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().fallo(), c.fallo);
    EXPECT_EQ(res.error().texto(), "PUT \"" + url(a) + "\"" + c.finDelTexto);
    if (c.modo == plazoDelLlamador) {
      EXPECT_TRUE(res.error().es(errPlazo()));
    }
    if (c.modo == cancelacion) {
      EXPECT_TRUE(res.error().es(errCancelado()));
    }
    // 3 s leaves room for a slow machine but is far below the 8 s limit, so passing shows that the
    // caller's context ended the request and the client's own limit did not.
    EXPECT_LT(tardo, 3s);
  }
}

TEST(ClienteHTTP, contextoYaTerminadoNoConecta) {
  asio::io_context ioc;
  auto a = escucharHTTP(ioc);
  Ctx ctx = Contexto::hijo(Contexto::raiz(ioc));
  // Cancelled before the request starts: hacer has to look at the context before it dials, not
  // only while it waits.
  ctx->cancelar();
  auto res = prueba::correr(ioc, ClienteHTTP(2s, 100).hacer(ctx, {"GET", url(a)}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().fallo(), Fallo::cancelado);
  // Non-blocking mode makes accept return at once. would_block means the queue is empty, so no
  // connection was made; a blocking accept would hang here in exactly the case that should pass.
  a.non_blocking(true);
  boost::system::error_code ec;
  a.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block) << "no connection was expected";
}

TEST(ClienteHTTP, urlNoValida) {
  // Covers schemes other than http and https, a missing scheme, a missing host, an open bracket, a
  // port above 65535 and a port with a letter. No peer is set up, because the URL has to be
  // rejected before anything is dialled, and the message lacks the usual method and URL prefix.
  for (const char* u : {"ftp://127.0.0.1/", "localhost:80", "http://", "http://[::1", "http://127.0.0.1:99999/", "http://127.0.0.1:8a/",
                        "ws://127.0.0.1/", "no es una url"}) {
    SCOPED_TRACE(u);
    asio::io_context ioc;
    auto res = prueba::correr(ioc, ClienteHTTP(1s, 100).hacer(Contexto::raiz(ioc), {"GET", u}));
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().texto().starts_with("URL no válida: ")) << res.error().texto();
    EXPECT_EQ(res.error().fallo(), Fallo::otro);
  }
}

// Host names, addresses and brackets: what is dialled and what Host says.
TEST(ClienteHTTP, hostsYPuertos) {
  // The Host header repeats the host as the URL wrote it: localhost is not replaced by the address
  // it resolves to, and an IPv6 address keeps its brackets.
  struct Caso {
    const char* escucha;
    const char* hostURL;
    const char* hostCabecera;
  } casos[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "localhost", "localhost"},
      {"::1", "[::1]", "[::1]"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.hostURL);
    asio::io_context ioc;
    // Created closed and assigned inside the try, so that only a failure to listen skips the row
    // and the acceptor is still usable after the block.
    tcp::acceptor a(ioc);
    try {
      a = escucharHTTP(ioc, c.escucha);
    } catch (const std::exception&) {
      continue;  // no IPv6 loopback here
    }
    const std::string puerto = std::to_string(a.local_endpoint().port());
    PeticionHTTP p{"GET", std::string("http://") + c.hostURL + ":" + puerto};  // no path: "/"
    ClienteHTTP cli(3s, 100);
    auto [srv, res] = prueba::correr(ioc, [&]() -> asio::awaitable<std::tuple<Servido, Res<RespuestaHTTP>>> {
      co_return co_await (servirUna(a, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") &&
                          cli.hacer(Contexto::raiz(ioc), p));
    }());
    ASSERT_TRUE(res) << res.error().texto();
    EXPECT_TRUE(srv.peticion.starts_with("GET / HTTP/1.1\r\n")) << srv.peticion;
    EXPECT_NE(srv.peticion.find(std::string("\r\nHost: ") + c.hostCabecera + ":" + puerto + "\r\n"),
              std::string::npos)
        << srv.peticion;
  }
}

TEST(ErrorDeRed, claseYTexto) {
  namespace e = asio::error;
  // The first column goes in with que as the prefix. Refused and unreachable errors add
  // "connect:", while a timeout reads the same whether it comes from the system or from Beast. An
  // empty que leaves out the colon as well, so end of file is just "EOF". An unknown host has no
  // class of its own and falls under otro.
  struct Caso {
    boost::system::error_code ec;
    std::string que;
    std::string texto;
    Fallo fallo;
  } casos[] = {
      {e::connection_refused, "dial tcp 1.2.3.4:80", "dial tcp 1.2.3.4:80: connect: connection refused",
       Fallo::rechazada},
      {e::host_unreachable, "dial tcp 1.2.3.4:80", "dial tcp 1.2.3.4:80: connect: no route to host",
       Fallo::inalcanzable},
      {e::network_unreachable, "dial tcp 1.2.3.4:80", "dial tcp 1.2.3.4:80: connect: network is unreachable",
       Fallo::inalcanzable},
      {e::timed_out, "dial tcp 1.2.3.4:80", "dial tcp 1.2.3.4:80: i/o timeout", Fallo::agotado},
      {boost::beast::error::timeout, "read", "read: i/o timeout", Fallo::agotado},
      {e::host_not_found, "dial tcp: lookup impresora.lan", "dial tcp: lookup impresora.lan: no such host",
       Fallo::otro},
      {e::connection_reset, "read", "read: connection reset by peer", Fallo::cerrada},
      {e::eof, "", "EOF", Fallo::cerrada},
      {e::operation_aborted, "read", "read: operation was canceled", Fallo::cancelado},
  };
  for (const auto& c : casos) {
    Error err = errorDeRed(c.ec, c.que);
    EXPECT_EQ(err.texto(), c.texto);
    EXPECT_EQ(err.fallo(), c.fallo) << c.texto;
  }
  // A default error_code means success, and it must turn into an Error that is ok() even though a
  // prefix was given.
  EXPECT_TRUE(errorDeRed({}, "read").ok());
}

// --- https ---------------------------------------------------------------

// The process-wide TLS settings read the trusted roots once, at the first
// https request of the process. The test root is made the trusted store as
// the unit-test binary starts, so it is in force whichever test makes the
// first https request; any unit test that needs a trusted https peer uses
// this root (servidor.pem / servidor.key are for localhost and 127.0.0.1).
const bool raizDePrueba = prueba::ponerVariable("SSL_CERT_FILE", kDatos + "ca.pem") == 0;
// ASSERT_TRUE leaves only this function, so a failure here marks the test as failed but the caller
// carries on.
void confiarEnRaizDePrueba() { ASSERT_TRUE(raizDePrueba); }

// sni is the host name the client announced in the handshake; it stays empty when none was sent.
struct ServidoTLS {
  std::string peticion;  // empty when the handshake failed
  std::string sni;
};

// The TLS counterpart of servirUna: accept, handshake, read one request, answer, close. A failure
// in accept or in the handshake returns early with peticion empty, which is how a test sees that
// no request got through.
asio::awaitable<ServidoTLS> responderTLS(tcp::acceptor& a, asio::ssl::context& tls, std::string respuesta) {
  ServidoTLS r;
  auto [ec, s] = co_await a.async_accept(tupla);
  if (ec) co_return r;
  asio::ssl::stream<tcp::socket> f(std::move(s), tls);
  auto [eh] = co_await f.async_handshake(asio::ssl::stream_base::server, tupla);
  if (eh) co_return r;
  // SSL_get_servername returns null when the client sent no name, and a std::string must not be
  // built from null.
  if (const char* n = ::SSL_get_servername(f.native_handle(), TLSEXT_NAMETYPE_host_name)) r.sni = n;
  r.peticion = co_await leerPeticion(f);
  co_await asio::async_write(f, asio::buffer(respuesta), tupla);
  // Sends the TLS closing notice so that the client sees a proper end; its error is ignored
  // because the client may already have hung up.
  co_await f.async_shutdown(tupla);
  co_return r;
}

TEST(ClienteHTTPS, verificaElCertificado) {
  confiarEnRaizDePrueba();
  struct Caso {
    const char* certificado;
    const char* host;
    std::string debeContener;  // "" when the request must succeed
    std::string sni;
  } casos[] = {
      {"servidor", "127.0.0.1", "", ""},
      {"servidor", "localhost", "", "localhost"},
      {"ajeno", "127.0.0.1", "certificate verify failed", ""},
      {"otro", "127.0.0.1", "certificate verify failed (IP address mismatch)", ""},
      {"otro", "localhost", "certificate verify failed (hostname mismatch)", "localhost"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.certificado) + " " + c.host);
    asio::io_context ioc;
    // Each row gets its own server context, loaded with that row's certificate and matching key,
    // so nothing carries over between rows.
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(kDatos + c.certificado + ".pem");
    tls.use_private_key_file(kDatos + c.certificado + ".key", asio::ssl::context::pem);
    auto a = escucharHTTP(ioc);
    const std::string u = std::string("https://") + c.host + ":" + std::to_string(a.local_endpoint().port()) + "/s";
    PeticionHTTP p{"GET", u};
    ClienteHTTP cli(3s, 100);
    auto [srv, res] = prueba::correr(ioc, [&]() -> asio::awaitable<std::tuple<ServidoTLS, Res<RespuestaHTTP>>> {
      co_return co_await (responderTLS(a, tls, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") &&
                          cli.hacer(Contexto::raiz(ioc), p));
    }());
    if (c.debeContener.empty()) {
      ASSERT_TRUE(res) << res.error().texto();
      EXPECT_EQ(res->cuerpo, "ok");
      EXPECT_TRUE(srv.peticion.starts_with("GET /s HTTP/1.1\r\n")) << srv.peticion;
      // The announced name is compared only in the rows that succeed.
      EXPECT_EQ(srv.sni, c.sni);
    } else {
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().texto().find(c.debeContener), std::string::npos) << res.error().texto();
      EXPECT_TRUE(res.error().texto().starts_with("GET \"" + u + "\": tls: ")) << res.error().texto();
      EXPECT_EQ(res.error().fallo(), Fallo::otro);
      // A peer with a bad certificate must not see the request at all, since its headers may carry
      // keys: verification has to finish before anything is written.
      EXPECT_EQ(srv.peticion, "");
    }
  }
}

// A plain-HTTP peer behind an https URL: the handshake fails with OpenSSL's
// reason, not a hang.
TEST(ClienteHTTPS, parQueNoHablaTLS) {
  confiarEnRaizDePrueba();
  asio::io_context ioc;
  auto a = escucharHTTP(ioc);
  const std::string u = "https://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/";
  PeticionHTTP p{"GET", u};
  ClienteHTTP cli(3s, 100);
  auto [srv, res] = prueba::correr(ioc, [&]() -> asio::awaitable<std::tuple<Servido, Res<RespuestaHTTP>>> {
    // The final false makes the peer answer without reading first. The client opens with a TLS
    // handshake message and not an HTTP head, so waiting for a blank line could stall both sides.
    co_return co_await (servirUna(a, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", true, false) &&
                        cli.hacer(Contexto::raiz(ioc), p));
  }());
  ASSERT_FALSE(res);
  // Only the prefix is checked, because the reason after it is OpenSSL's own wording.
  EXPECT_TRUE(res.error().texto().starts_with("GET \"" + u + "\": tls: ")) << res.error().texto();
}

}  // namespace
}  // namespace fjdx
