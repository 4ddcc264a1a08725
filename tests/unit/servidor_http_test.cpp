// The control server on a real loopback socket, driven by a raw client that
// writes requests byte by byte as a browser or curl would: keep-alive, body
// limits, the read-header time-out, and the route table's answers on the wire.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <map>

#include "app/app.hpp"
#include "servidor/recursos.hpp"
#include "servidor/respuestas.hpp"
#include "servidor/rutas.hpp"
#include "servidor/servidor_http.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using prueba::correr;

// A repeated header keeps its last value, because each line is assigned into the map. Looking up
// an absent name with [] gives "", so a missing header shows up in a test as an empty string.
struct RespuestaLeida {
  int estado = 0;
  std::map<std::string, std::string> cab;  // names in lower case
  std::string cuerpo;
};

// Parses every complete answer in `crudo` (Content-Length framed).
std::vector<RespuestaLeida> analizar(std::string_view crudo) {
  std::vector<RespuestaLeida> out;
  while (!crudo.empty()) {
    auto fin = crudo.find("\r\n\r\n");
    // Bytes left over without a blank line are dropped silently, which is why the tests check how
    // many answers came back and print the raw data.
    if (fin == std::string_view::npos) break;
    RespuestaLeida r;
    std::string_view cab = crudo.substr(0, fin);
    // The status sits at a fixed place: "HTTP/1.1 " is nine characters, so "HTTP/1.1 403
    // Forbidden" yields 403.
    r.estado = std::stoi(std::string(cab.substr(9, 3)));
    std::size_t pos = cab.find("\r\n");
    // `pos` stands on the line break before the next header. On the last line `sig` is npos, so
    // substr takes the rest and the loop ends after it.
    while (pos != std::string_view::npos) {
      std::size_t sig = cab.find("\r\n", pos + 2);
      std::string_view linea = cab.substr(pos + 2, sig == std::string_view::npos ? sig : sig - pos - 2);
      auto dos = linea.find(':');
      std::string nombre(linea.substr(0, dos));
      for (auto& ch : nombre) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      std::string valor(linea.substr(dos + 1));
      while (!valor.empty() && valor.front() == ' ') valor.erase(0, 1);
      r.cab[nombre] = valor;
      pos = sig;
    }
    // Without Content-Length the body counts as empty, and any bytes after the header would be
    // read as the start of another answer.
    std::size_t largo = r.cab.count("content-length") ? std::stoul(r.cab["content-length"]) : 0;
    r.cuerpo = std::string(crudo.substr(fin + 4, largo));
    // substr shortens a truncated body by itself, but remove_prefix past the end is undefined,
    // hence the min. With `fin` at 90 and a length of 10, 104 bytes are consumed.
    crudo.remove_prefix(std::min(crudo.size(), fin + 4 + largo));
    out.push_back(std::move(r));
  }
  return out;
}

// Connects, writes `peticion`, and reads until the server closes (or `limite`
// passes, then `cerrado` is false).
struct Lectura {
  std::string datos;
  bool cerrado = false;
};
// The request is taken by value so that it lives in the coroutine frame: the write buffer only
// points at it while the coroutine is suspended. The deadline works by closing the socket, which
// makes the pending read or write end with an error.
asio::awaitable<Lectura> hablar(int puerto, std::string peticion, std::chrono::milliseconds limite = 5000ms) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  tcp::endpoint destino(asio::ip::make_address("127.0.0.1"), (unsigned short)puerto);
  auto [ec] = co_await s.async_connect(destino, asio::as_tuple(asio::use_awaitable));
  if (ec) throw std::runtime_error("connect: " + ec.message());
  asio::steady_timer guarda(ex, limite);
  bool vencido = false;
  guarda.async_wait([&](boost::system::error_code e) {
    // A cancelled wait runs this handler too, with an error set. The captured locals may be gone
    // by then, so they are touched only when there is no error.
    if (!e) {
      vencido = true;
      s.close();
    }
  });
  Lectura l;
  if (!peticion.empty()) {
    auto [ew, nw] = co_await asio::async_write(s, asio::buffer(peticion), asio::as_tuple(asio::use_awaitable));
    (void)nw;
    // Once the deadline has closed the socket a write error is expected, and the caller learns of
    // it through `cerrado` instead.
    if (ew && !vencido) throw std::runtime_error("write: " + ew.message());
  }
  char buf[8192];
  for (;;) {
    auto [er, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    l.datos.append(buf, n);
    // Any error ends the reading, so a reset counts as closed by the server just as an orderly end
    // of stream does.
    if (er) break;
  }
  guarda.cancel();
  l.cerrado = !vencido;
  co_return l;
}

// `extra` must be whole header lines, each with its own line break, since the last "\r\n" here is
// the blank line that ends the header. Connection: close lets hablar() finish as soon as the
// answer is in, rather than at its deadline.
std::string get(std::string ruta, std::string extra = "") {
  return "GET " + ruta + " HTTP/1.1\r\nHost: 127.0.0.1:7731\r\nConnection: close\r\n" + extra + "\r\n";
}
// The length is counted in bytes. With `cerrar` false the connection stays open, for a second
// request or to see whether the server closes it by itself.
std::string post(std::string ruta, std::string cuerpo, std::string extra = "", bool cerrar = true) {
  return "POST " + ruta + " HTTP/1.1\r\nHost: 127.0.0.1:7731\r\n" + (cerrar ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(cuerpo.size()) + "\r\n" + extra + "\r\n" + cuerpo;
}

// A server with the given handler on a free loopback port, stopped (root
// context cancelled) at the end of the test.
class Servidor : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free one, which puertoDe() then reads back, so tests can run
  // side by side. The end of servir() is only recorded here; TearDown() judges it.
  void arrancar(Manejador m, OpcionesServidor o = {}) {
    auto e = escuchar(ioc, "127.0.0.1", 0);
    ASSERT_TRUE(e) << e.error().texto();
    puerto = puertoDe(**e);
    asio::co_spawn(ioc, servir(*e, std::move(m), raiz, o), [this](std::exception_ptr, Error err) {
      fin = true;
      finErr = err;
    });
  }
  void TearDown() override {
    raiz->cancelar();
    // Each turn runs at most one handler and waits at most 10 ms for it, so a server that never
    // stops fails the test after about a second instead of hanging it.
    for (int i = 0; i < 100 && !fin; ++i) ioc.run_one_for(10ms);
    EXPECT_TRUE(fin) << "servir termina cuando termina su contexto raíz";
    EXPECT_TRUE(finErr.es(errCancelado())) << finErr.texto();
  }
  // The context must be declared before `raiz`, which is built from it: members are initialised in
  // this order and destroyed in reverse.
  asio::io_context ioc;
  Ctx raiz = Contexto::raiz(ioc);
  int puerto = 0;
  bool fin = false;
  Error finErr;
};

// Echoes what the server handed over, as JSON.
asio::awaitable<RespuestaCtl> eco(const PeticionCtl& r) {
  // This is a coroutine, so the exception comes out when the server awaits the answer, not when it
  // calls the handler. The frame keeps only a reference to the request, which therefore has to
  // outlive the await.
  if (r.ruta == "/explota") throw std::runtime_error("fallo del manejador");
  // The header is asked for in lower case while the test sends "X-Prueba", so the echo also shows
  // that lookup ignores case. "vivo" tells whether the request's context was still running during
  // the handler.
  Json j{{"metodo", r.metodo},   {"ruta", r.ruta},           {"host", r.host},
         {"remoto", r.remoto},   {"loopback", r.remotoLoopback}, {"cuerpo", r.cuerpo},
         {"excedido", r.cuerpoExcedido}, {"x", r.cabecera("x-prueba")}, {"vivo", !r.ctx->terminado()}};
  co_return responder(200, j);
}

TEST_F(Servidor, EntregaLaPeticionYMantieneLaConexion) {
  arrancar(eco);
  // Two requests on one connection: the second closes it.
  std::string dos = post("/a?b=c", "hola", "X-Prueba: uno\r\n", false) + get("/otra");
  Lectura l = correr(ioc, hablar(puerto, dos));
  EXPECT_TRUE(l.cerrado);
  auto rs = analizar(l.datos);
  ASSERT_EQ(rs.size(), 2u) << l.datos;
  Json a = *leerJSON(rs[0].cuerpo);
  EXPECT_EQ(a["metodo"], "POST");
  // The query "?b=c" is not part of the path that the handler sees.
  EXPECT_EQ(a["ruta"], "/a");
  EXPECT_EQ(a["host"], "127.0.0.1:7731");
  EXPECT_EQ(a["remoto"], "127.0.0.1");
  EXPECT_EQ(a["loopback"], true);
  EXPECT_EQ(a["cuerpo"], "hola");
  EXPECT_EQ(a["excedido"], false);
  EXPECT_EQ(a["x"], "uno");
  EXPECT_EQ(a["vivo"], true);
  EXPECT_EQ(rs[0].cab["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(leerJSON(rs[1].cuerpo)->at("ruta"), "/otra");
}

TEST_F(Servidor, CuerpoDemasiadoGrandeSeMarcaYCierra) {
  OpcionesServidor o;
  o.maxCuerpo = 1000;
  arrancar(eco, o);
  // The limit is inclusive: exactly 1000 bytes pass. The chunked case declares no total; its
  // chunks of 3e8 (1000) and 1 add up to 1001, so the excess shows only while reading.
  struct {
    const char* nombre;
    std::string peticion;
    bool excedido;
  } casos[] = {
      {"justo en el límite", post("/", std::string(1000, 'a'), "", false), false},
      {"Content-Length mayor", post("/", std::string(300000, 'a'), "", false), true},
      {"chunked mayor",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3e8\r\n" + std::string(1000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n",
       true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // Without "Connection: close": only an oversized body closes.
    Lectura l = correr(ioc, hablar(puerto, c.peticion, c.excedido ? 5000ms : 500ms));
    // For the body that fits, the 500 ms must run out with the connection still open. The
    // oversized ones have to be closed by the server well before their five seconds.
    EXPECT_EQ(l.cerrado, c.excedido);
    auto rs = analizar(l.datos);
    ASSERT_EQ(rs.size(), 1u) << l.datos.substr(0, 300);
    Json j = *leerJSON(rs[0].cuerpo);
    EXPECT_EQ(j["excedido"], c.excedido);
    // An oversized body reaches the handler empty, not cut down to the limit, so it can't be
    // mistaken for a complete one.
    EXPECT_EQ(j["cuerpo"].get<std::string>().size(), c.excedido ? 0u : 1000u);
  }
}

TEST_F(Servidor, ClienteCalladoSeCortaSinBloquearAOtros) {
  OpcionesServidor o;
  o.leerCabecera = 300ms;
  arrancar(eco, o);
  // The port is a parameter and not a capture: parameters are copied into the coroutine frame,
  // while captures would live in the lambda object.
  auto espera = [](int puerto, std::string p) -> asio::awaitable<void> {
    Lectura l = co_await hablar(puerto, p, 5000ms);
    EXPECT_TRUE(l.cerrado) << "el servidor debía cortar la conexión";
    EXPECT_EQ(l.datos, "") << "sin contestar";
  };
  int hechos = 0;
  // Rethrowing carries a failed connection out through the loop that is running the context, so it
  // fails the test rather than leaving the count short without a reason.
  auto contar = [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    ++hechos;
  };
  // One client sends nothing at all and the next stops before the blank line; the 300 ms limit has
  // to cover both.
  asio::co_spawn(ioc, espera(puerto, ""), contar);
  asio::co_spawn(ioc, espera(puerto, "GET / HTTP/1.1\r\nHost: x\r\n"), contar);  // half a header
  // Meanwhile another client is served at once.
  Lectura l = correr(ioc, hablar(puerto, get("/ya")));
  ASSERT_EQ(analizar(l.datos).size(), 1u);
  EXPECT_EQ(hechos, 0) << "los callados aún no habían sido cortados";
  // At most 500 turns of 10 ms, about five seconds, for cuts that are due after 300 ms.
  for (int i = 0; i < 500 && hechos < 2; ++i) ioc.run_one_for(10ms);
  EXPECT_EQ(hechos, 2);
}

TEST_F(Servidor, ExcepcionDelManejadorEs500) {
  arrancar(eco);
  auto rs = analizar(correr(ioc, hablar(puerto, get("/explota"))).datos);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].estado, 500);
  // The exception's text must not reach the client, so the body stays empty.
  EXPECT_EQ(rs[0].cuerpo, "");
  // The server goes on serving.
  EXPECT_EQ(analizar(correr(ioc, hablar(puerto, get("/bien"))).datos).size(), 1u);
}

TEST_F(Servidor, PeticionMalFormadaEs400) {
  arrancar(eco);
  // The blank line completes the header, so the answer comes from parsing it and not from the
  // header time-out.
  Lectura l = correr(ioc, hablar(puerto, "ESTO NO ES HTTP\r\n\r\n"));
  EXPECT_TRUE(l.cerrado);
  auto rs = analizar(l.datos);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].estado, 400);
}

TEST_F(Servidor, EncuadreAmbiguoEs400YNoLlegaAlManejador) {
  int llamadas = 0;
  arrancar([&](const PeticionCtl& r) {
    ++llamadas;
    return eco(r);
  });
  // Each would let a body be read as a second request by one side or the other.
  const std::string escondida = "GET /escondida HTTP/1.1\r\nHost: x\r\n\r\n";
  struct {
    const char* nombre;
    std::string peticion;
  } casos[] = {
      {"chunked, identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + escondida},
      {"xchunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + escondida},
      {"dos Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"dos Host", "GET / HTTP/1.1\r\nHost: 127.0.0.1:7731\r\nHost: evil.example\r\n\r\n" + escondida},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    Lectura l = correr(ioc, hablar(puerto, c.peticion));
    EXPECT_TRUE(l.cerrado);
    auto rs = analizar(l.datos);
    ASSERT_EQ(rs.size(), 1u) << l.datos;
    EXPECT_EQ(rs[0].estado, 400);
  }
  EXPECT_EQ(llamadas, 0);
  // The rule itself, without a socket: case and surrounding spaces don't matter in "chunked", but
  // a Content-Length beside it is refused.
  EXPECT_TRUE(encuadreValido({{"Transfer-Encoding", " Chunked "}, {"Host", "x"}}).ok());
  EXPECT_FALSE(encuadreValido({{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}).ok());
}

TEST_F(Servidor, ElPorteroContestaSinEsperarAlCuerpo) {
  int llamadas = 0;
  OpcionesServidor o;
  // nullopt lets the request through, and a value is the answer that refuses it. The return type
  // is spelled out because the two returns have different types, which a lambda can't deduce.
  o.portero = [](const PeticionCtl& r) -> std::optional<RespuestaCtl> {
    if (r.cabecera("X-FJDX") == "1") return std::nullopt;
    return responder(403, Json{{"error", "No permitido"}});
  };
  arrancar(
      [&](const PeticionCtl& r) {
        ++llamadas;
        return eco(r);
      },
      o);
  // Headers that announce a body which never comes: the answer does not wait.
  std::string cabeceras = "POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc";
  // Only 3 of the announced 100000 bytes are sent. A server that waited for the rest would not
  // have answered and closed within these eight seconds.
  Lectura l = correr(ioc, hablar(puerto, cabeceras, 8000ms));
  EXPECT_TRUE(l.cerrado) << "the connection closes after the refusal";
  auto rs = analizar(l.datos);
  ASSERT_EQ(rs.size(), 1u) << l.datos;
  EXPECT_EQ(rs[0].estado, 403);
  EXPECT_EQ(rs[0].cab["connection"], "close");
  // The refusal is sent in place of the handler's answer, so the handler must not have run.
  EXPECT_EQ(llamadas, 0);
  // A request the gatekeeper lets through reaches the handler with its body.
  rs = analizar(correr(ioc, hablar(puerto, post("/api/x", "hola", "X-FJDX: 1\r\n"))).datos);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(leerJSON(rs[0].cuerpo)->at("cuerpo"), "hola");
  EXPECT_EQ(llamadas, 1);
}

TEST_F(Servidor, CuerpoQueNoLlegaSeAbandona) {
  OpcionesServidor o;
  o.leerCuerpo = 300ms;
  int llamadas = 0;
  arrancar(
      [&](const PeticionCtl& r) {
        ++llamadas;
        return eco(r);
      },
      o);
  // Ten of the hundred announced bytes arrive. The header is complete, so it is the body's own 300
  // ms limit that has to end this.
  std::string parcial = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789";
  Lectura l = correr(ioc, hablar(puerto, parcial, 5000ms));
  EXPECT_TRUE(l.cerrado) << "the server gives the body up by itself";
  // A body that never completes gets no answer at all, unlike an oversized one, which the handler
  // still answers.
  EXPECT_EQ(l.datos, "");
  EXPECT_EQ(llamadas, 0);
}

// A client that asks before sending its body (curl does for large ones)
// gets exactly the interim line, then the answer to the body it sends after.
asio::awaitable<std::string> pedirConEspera(int puerto, std::string cabeceras, std::string cuerpo,
                                            std::string& interino) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  const tcp::endpoint destino(asio::ip::make_address("127.0.0.1"), (unsigned short)puerto);
  co_await s.async_connect(destino, asio::use_awaitable);
  // Only the headers go out here; the body waits until the interim answer has been read to its
  // blank line.
  co_await asio::async_write(s, asio::buffer(cabeceras), asio::use_awaitable);
  char buf[8192];
  while (interino.find("\r\n\r\n") == std::string::npos) {
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
    // Anything that arrives together with the interim line lands in `interino` as well, so a final
    // answer sent too early breaks the exact comparison in the test.
    interino.append(buf, n);
  }
  co_await asio::async_write(s, asio::buffer(cuerpo), asio::use_awaitable);
  std::string resto;
  // Reads until the server closes and sets no deadline of its own, so `cabeceras` has to ask for
  // Connection: close.
  for (;;) {
    auto [er, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    resto.append(buf, n);
    if (er) break;
  }
  co_return resto;
}

TEST_F(Servidor, EsperaElCuerpoConCienContinue) {
  arrancar(eco);
  std::string interino;
  std::string resto = correr(ioc, pedirConEspera(puerto,
                                                 "POST /sube HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                 "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n",
                                                 "hola", interino));
  EXPECT_EQ(interino, "HTTP/1.1 100 Continue\r\n\r\n") << "nothing of the answer before the body";
  auto rs = analizar(resto);
  ASSERT_EQ(rs.size(), 1u) << resto;
  EXPECT_EQ(rs[0].estado, 200);
  EXPECT_EQ(leerJSON(rs[0].cuerpo)->at("cuerpo"), "hola");
}

TEST_F(Servidor, CadaDireccionTieneUnCupoDeConexiones) {
  OpcionesServidor o;
  o.maxPorDireccion = 3;
  arrancar(eco, o);
  // Three silent connections take the address's places.
  std::vector<tcp::socket> callados;
  for (int i = 0; i < 3; ++i) {
    callados.emplace_back(ioc);
    // A blocking connect works although the context is not running: the system completes it from
    // the listening queue, and the server accepts it later.
    callados.back().connect({asio::ip::make_address("127.0.0.1"), (unsigned short)puerto});
  }
  for (int i = 0; i < 20; ++i) ioc.run_one_for(5ms);  // let the server accept them
  Lectura l = correr(ioc, hablar(puerto, get("/cuarta")));
  EXPECT_TRUE(l.cerrado);
  EXPECT_EQ(l.datos, "") << "a fourth connection is closed unanswered";
  // Another address is not affected (127.0.0.2 is loopback too).
  auto otra = [&]() -> asio::awaitable<std::string> {
    tcp::socket s(ioc);
    s.open(tcp::v4());
    // Binding before connecting sets the source address the server sees; port 0 leaves the port to
    // the system.
    s.bind({asio::ip::make_address("127.0.0.2"), 0});
    tcp::endpoint destino(asio::ip::make_address("127.0.0.1"), (unsigned short)puerto);
    co_await s.async_connect(destino, asio::use_awaitable);
    std::string p = get("/otra");
    co_await asio::async_write(s, asio::buffer(p), asio::use_awaitable);
    std::string datos;
    char buf[4096];
    for (;;) {
      auto [e, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      datos.append(buf, n);
      if (e) break;
    }
    co_return datos;
  };
  EXPECT_EQ(analizar(correr(ioc, otra())).size(), 1u);
  // A freed place serves the address again.
  callados.front().close();
  for (int i = 0; i < 20; ++i) ioc.run_one_for(5ms);
  EXPECT_EQ(analizar(correr(ioc, hablar(puerto, get("/de-nuevo"))).datos).size(), 1u);
}

TEST(Escuchar, UnSegundoOyenteEnElMismoPuertoFalla) {
  asio::io_context ioc;
  auto a = escuchar(ioc, "127.0.0.1", 0);
  ASSERT_TRUE(a);
  // `a` is still in scope and holds the port, so this second attempt has to fail, and the text
  // must name the step that did.
  auto b = escuchar(ioc, "127.0.0.1", puertoDe(**a));
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().texto().find("bind"), std::string::npos) << b.error().texto();
  // An address that can't be parsed comes back as an error too, not as an exception.
  EXPECT_FALSE(escuchar(ioc, "no-es-una-ip", 0));
}

// The route table over the wire, with a real App.
class Rutas : public Servidor {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs in parallel from sharing a folder.
    dir = std::filesystem::temp_directory_path() /
          ("fjdx-rutas-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    app = std::make_unique<App>(ioc, (dir / "conector.json").string(), false, 7731);
    arrancar(rutas(*app));
  }
  void TearDown() override {
    // The server is stopped first, so no request is being handled while its folder is deleted.
    // `app` goes later, with the fixture, but still before the base's `ioc`.
    Servidor::TearDown();
    std::filesystem::remove_all(dir);
  }
  // Send requests with Connection: close, or each call lasts until hablar()'s deadline. With no
  // answer it returns an empty one with status 0, since ASSERT can't be used in a function that
  // returns a value.
  RespuestaLeida una(std::string peticion) {
    auto rs = analizar(correr(ioc, hablar(puerto, std::move(peticion))).datos);
    EXPECT_EQ(rs.size(), 1u);
    return rs.empty() ? RespuestaLeida{} : rs[0];
  }
  std::filesystem::path dir;
  std::unique_ptr<App> app;
};

TEST_F(Rutas, RutasDesconocidasSon404EnTextoPlano) {
  // Paths must match exactly: a trailing slash makes another path. X-FJDX is sent so that the
  // access rule can't answer 403 in place of the 404.
  for (const char* ruta : {"/index.html", "/api/estado/", "/api/", "/icono.svg/", "/nada", "//"}) {
    RespuestaLeida r = una(get(ruta, "X-FJDX: 1\r\n"));
    EXPECT_EQ(r.estado, 404) << ruta;
    EXPECT_EQ(r.cuerpo, "404 page not found\n") << ruta;
    EXPECT_EQ(r.cab["content-type"], "text/plain; charset=utf-8") << ruta;
  }
}

TEST_F(Rutas, PaginaEIconoConSusCabeceras) {
  // The page answers whatever the method, and the query doesn't keep the path from matching "/".
  for (const char* metodo : {"GET", "POST", "DELETE"}) {
    RespuestaLeida r = una(std::string(metodo) + " /?x=1 HTTP/1.1\r\nHost: 127.0.0.1:7731\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.estado, 200) << metodo;
    EXPECT_EQ(r.cuerpo, pagina());
    EXPECT_EQ(r.cab["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(r.cab["cache-control"], "no-store");
    EXPECT_EQ(r.cab["x-frame-options"], "DENY");
    EXPECT_EQ(r.cab["content-security-policy"],
              "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
              "img-src 'self' data:; connect-src 'self'");
  }
  RespuestaLeida r = una(get("/icono.svg"));
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.cab["content-type"], "image/svg+xml");
  EXPECT_EQ(r.cuerpo, icono());
}

TEST_F(Rutas, CuerposQueNoSeLeenSon400) {
  const std::string api = "X-FJDX: 1\r\n";
  // Ten bytes over 1 MiB, 1048586 in all. They are only spaces, so the text of the error shows
  // that size is reported before any parsing.
  RespuestaLeida r = una(post("/api/probar", std::string((1 << 20) + 10, ' '), api));
  EXPECT_EQ(r.estado, 400);
  EXPECT_EQ(r.cuerpo, "{\"error\":\"El cuerpo de la petición supera 1 MiB\"}\n");

  r = una(post("/api/probar", "{\"id\": ", api));
  EXPECT_EQ(r.estado, 400);
  EXPECT_TRUE(r.cuerpo.starts_with("{\"error\":\"No es JSON válido")) << r.cuerpo;

  // The access rule comes first: without X-FJDX the body is not even read.
  r = una(post("/api/probar", "{\"id\": "));
  EXPECT_EQ(r.estado, 403);
  EXPECT_EQ(r.cuerpo, "{\"error\":\"No permitido\"}\n");
}

}  // namespace
}  // namespace fjdx
