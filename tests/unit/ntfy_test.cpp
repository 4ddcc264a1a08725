// The ntfy sender against a tiny raw-socket peer. What it must put on the wire:
//
//   POST / HTTP/1.1
//   Content-Type: application/json
//   ...
//   {"click":"…","message":"…","priority":N,"tags":["printer"],"title":"…","topic":"…"}
//
// compact, keys in alphabetical order, posted to the server's root whatever
// trailing "/"s its address had.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/ntfy.hpp"
#include "http_guion.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using prueba::correr;
using tcp = asio::ip::tcp;

// Accepts connections, records each request whole, answers `estado`.
class FalsoNtfy {
 public:
  // Port 0 lets the system choose a free port, which url() reads back. The coroutine uses this
  // object through a plain pointer, so the object must stay alive while ioc runs.
  explicit FalsoNtfy(asio::io_context& ioc) : acc_(ioc, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ioc, aceptar(), [](std::exception_ptr) {});
  }
  ~FalsoNtfy() { acc_.close(); }
  std::string url(std::string barras = "/") const {
    return "http://127.0.0.1:" + std::to_string(acc_.local_endpoint().port()) + barras;
  }
  int estado = 200;
  int conexiones = 0;
  std::vector<std::string> peticiones;

 private:
  // Connections are served one after another: the next accept waits until the current answer is
  // written. The socket closes at the end of each turn, as the Connection header announces.
  asio::awaitable<void> aceptar() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++conexiones;
      auto leida = co_await prueba::leerPeticion(s);
      // A request that could not be read is recorded as an empty string, so it still counts in
      // peticiones.
      std::string datos = leida ? leida->cabeza + leida->cuerpo : std::string();
      peticiones.push_back(datos);
      // The nine bytes of Content-Length are the eight of {"id":1} and the newline; change them
      // together.
      std::string r = "HTTP/1.1 " + std::to_string(estado) +
                      " X\r\nContent-Length: 9\r\nConnection: close\r\n\r\n{\"id\":1}\n";
      co_await asio::async_write(s, asio::buffer(r), asio::as_tuple(asio::use_awaitable));
    }
  }
  tcp::acceptor acc_;
};

class Ntfy : public ::testing::Test {
 protected:
  Error enviar(const Enviar& e, Aviso a) { return correr(ioc, e(Contexto::hijo(raiz), std::move(a))); }
  asio::io_context ioc;
  Ctx raiz = Contexto::raiz(ioc);
  // Declared after ioc, which it needs when built, and so closed before ioc is destroyed.
  FalsoNtfy falso{ioc};
};

TEST_F(Ntfy, PublicaElJSONOrdenadoEnLaRaiz) {
  struct {
    const char* barras;
    Aviso aviso;
    const char* cuerpo;
  } casos[] = {
      {"/",
       Aviso{"Impresión terminada", "Voron: \"pieza\" lista", "https://t.example/app.html#prod", 4},
       R"({"click":"https://t.example/app.html#prod","message":"Voron: \"pieza\" lista","priority":4,)"
       R"("tags":["printer"],"title":"Impresión terminada","topic":"kelmora-abc"})"},
      {"//", Aviso{"Falló", "x", "", 5},
       R"({"click":"","message":"x","priority":5,"tags":["printer"],"title":"Falló","topic":"kelmora-abc"})"},
      {"", Aviso{"t", "m", "", 3},
       R"({"click":"","message":"m","priority":3,"tags":["printer"],"title":"t","topic":"kelmora-abc"})"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.barras);
    // All the cases share one fake, so old requests must go before the count of one is checked.
    falso.peticiones.clear();
    EXPECT_FALSE(enviar(ntfy("kelmora-abc", falso.url(c.barras)), c.aviso));
    ASSERT_EQ(falso.peticiones.size(), 1u);
    const std::string& p = falso.peticiones[0];
    EXPECT_TRUE(p.starts_with("POST / HTTP/1.1\r\n")) << p;
    EXPECT_NE(p.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << p;
    EXPECT_EQ(p.substr(p.find("\r\n\r\n") + 4), c.cuerpo);
  }
}

TEST_F(Ntfy, EstadosDeRespuesta) {
  // 299 and 300 are the two sides of the limit between success and failure. The fake reads estado
  // when it answers, so setting it before the send is enough.
  for (int estado : {200, 299, 300, 400, 503}) {
    falso.estado = estado;
    Error err = enviar(ntfy("kelmora-abc", falso.url()), Aviso{"t", "m", "", 3});
    if (estado <= 299) {
      EXPECT_FALSE(err) << estado << ": " << err.texto();
    } else {
      EXPECT_EQ(err.texto(), "HTTP " + std::to_string(estado));
      EXPECT_EQ(err.estadoHttp(), estado);
    }
  }
}

TEST_F(Ntfy, TemaVacioNoConecta) {
  EXPECT_FALSE(enviar(ntfy("", falso.url()), Aviso{"t", "m", "", 3}));
  // Gives a connection that should not exist up to ten turns of the loop to be accepted; checking
  // at once could pass merely because ioc had not run.
  for (int i = 0; i < 10; ++i) ioc.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(falso.conexiones, 0);
}

TEST_F(Ntfy, FallosDeTransporteSeDevuelven) {
  tcp::acceptor cerrado(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "http://127.0.0.1:" + std::to_string(cerrado.local_endpoint().port());
  cerrado.close();  // nothing listens there any more
  Error err = enviar(ntfy("kelmora-abc", url), Aviso{"t", "m", "", 3});
  EXPECT_EQ(err.fallo(), Fallo::rechazada) << err.texto();
  // Text that is no address must come back as an Error as well, not as an exception.
  EXPECT_TRUE(enviar(ntfy("kelmora-abc", "no es una dirección"), Aviso{"t", "m", "", 3}));
}

TEST(NtfyServidor, PorDefectoElDeLaCompilacion) {
  // An empty setting falls back to the server fixed at build time; any other text is returned as
  // given, as the next line checks.
  EXPECT_EQ(servidorNtfy(""), FJDX_NTFY_DEFECTO);
  EXPECT_EQ(servidorNtfy("http://ntfy.local"), "http://ntfy.local");
}

}  // namespace
}  // namespace fjdx
