// The pooled ClienteHTTP (keep-alive, limit per origin, turns, faults of a
// kept connection) against a keep-alive peer written on raw sockets, which
// shares no code with the client. Everything stays on loopback.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>

#include "http_guion.hpp"
#include "red/espera.hpp"
#include "red/http.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using prueba::tupla;

// What the peer does after reading a request.
enum class Tras {
  responder,         // answers with keep-alive and waits for the next request
  responderYCerrar,  // answers "Connection: close" and closes
  cerrarSinResponder,  // closes (FIN) without answering
  resetSinResponder,   // resets (RST) without answering
  callar,              // never answers, keeps the connection open
};

// A keep-alive HTTP/1.1 peer. Each connection reads requests one after the
// other and answers "ok" with Content-Length, unless `tras` says otherwise
// for that request (numbered from 1 across all connections). It counts
// connections, the most open at once, and keeps the requests it read.
struct PeerVivo {
  explicit PeerVivo(asio::io_context& ioc) : acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc, aceptar(), asio::detached);
  }
  // The io_context may outlive the peer and then destroy the peer's
  // unfinished coroutines after it: their Baja must no longer count.
  ~PeerVivo() {
    *vivo = false;
    acc.close();
  }
  std::string url(std::string ruta = "/") const {
    return "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + ruta;
  }

  std::function<Tras(int n)> tras = [](int) { return Tras::responder; };
  std::chrono::milliseconds demora{0};  // before each answer
  int conexiones = 0, abiertas = 0, pico = 0;
  std::vector<std::pair<int, std::string>> peticiones;  // (connection, "METHOD path")
  std::vector<std::shared_ptr<tcp::socket>> vivas;

  // Ends every connection the peer holds, as a server that drops idle ones.
  void cerrarTodas(bool reset) {
    for (auto& s : vivas) {
      boost::system::error_code ig;
      if (reset) s->set_option(asio::socket_base::linger(true, 0), ig);
      else s->shutdown(tcp::socket::shutdown_both, ig);
      s->close(ig);
    }
    vivas.clear();
  }
  // Closes only the sending half of every connection (a peer that stops
  // talking but leaves its end open).
  void mediaCerrarTodas() {
    for (auto& s : vivas) {
      boost::system::error_code ig;
      s->shutdown(tcp::socket::shutdown_send, ig);
    }
  }

  tcp::acceptor acc;

 private:
  std::shared_ptr<bool> vivo = std::make_shared<bool>(true);

  asio::awaitable<void> aceptar() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(tupla);
      if (ec) co_return;
      auto sp = std::make_shared<tcp::socket>(std::move(s));
      vivas.push_back(sp);
      asio::co_spawn(acc.get_executor(), atender(sp, ++conexiones), asio::detached);
    }
  }
  asio::awaitable<void> atender(std::shared_ptr<tcp::socket> s, int cual) {
    ++abiertas;
    pico = std::max(pico, abiertas);
    struct Baja {
      int& n;
      std::shared_ptr<bool> vivo;
      ~Baja() {
        if (*vivo) --n;
      }
    } baja{abiertas, vivo};
    for (;;) {
      auto p = co_await prueba::leerPeticion(*s);
      if (!p) co_return;
      peticiones.emplace_back(cual, p->metodo + " " + p->ruta);
      const Tras t = tras(static_cast<int>(peticiones.size()));
      boost::system::error_code ig;
      if (t == Tras::cerrarSinResponder || t == Tras::resetSinResponder) {
        if (t == Tras::resetSinResponder) s->set_option(asio::socket_base::linger(true, 0), ig);
        s->close(ig);
        co_return;
      }
      if (t == Tras::callar) {
        asio::steady_timer espera(s->get_executor(), 30s);
        co_await espera.async_wait(tupla);
        co_return;
      }
      if (demora.count() > 0) {
        asio::steady_timer d(s->get_executor(), demora);
        co_await d.async_wait(tupla);
      }
      const bool cerrar = t == Tras::responderYCerrar;
      std::string r = std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") +
                      (cerrar ? "Connection: close\r\n" : "") + "\r\n" + (p->metodo == "HEAD" ? "" : "ok");
      auto [ew, nw] = co_await asio::async_write(*s, asio::buffer(r), tupla);
      if (ew || cerrar) {
        s->shutdown(tcp::socket::shutdown_both, ig);
        s->close(ig);
        co_return;
      }
    }
  }
};

// Waits (up to 2 s) until `cond` holds, letting the io_context run.
asio::awaitable<bool> hasta(Ctx ctx, std::function<bool()> cond) {
  for (int i = 0; i < 400 && !cond(); ++i) co_await espera(ctx, 5ms);
  co_return cond();
}

Res<RespuestaHTTP> pedir(asio::io_context& ioc, const ClienteHTTP& cli, std::string metodo, std::string url,
                         bool repetible = false) {
  PeticionHTTP p{std::move(metodo), std::move(url)};
  p.repetible = repetible;
  return prueba::correr(ioc, cli.hacer(Contexto::raiz(ioc), p));
}

TEST(Reuso, VariasPeticionesUnaConexion) {
  asio::io_context ioc;
  PeerVivo peer(ioc);
  ClienteHTTP cli(5s, 1024, Reuso{});
  for (const char* m : {"GET", "POST", "HEAD", "GET"}) {
    auto r = pedir(ioc, cli, m, peer.url("/x"));
    ASSERT_TRUE(r) << m << ": " << r.error().texto();
    EXPECT_EQ(r->estado, 200);
  }
  EXPECT_EQ(peer.conexiones, 1);
  ASSERT_EQ(peer.peticiones.size(), 4u);
  EXPECT_EQ(peer.peticiones[3], (std::pair<int, std::string>{1, "GET /x"}));

  // A client without Reuso keeps nothing: a connection per request.
  ClienteHTTP suelto(5s, 1024);
  ASSERT_TRUE(pedir(ioc, suelto, "GET", peer.url()));
  ASSERT_TRUE(pedir(ioc, suelto, "GET", peer.url()));
  EXPECT_EQ(peer.conexiones, 3);
}

// Answers that must not be followed by another request on their connection.
TEST(Reuso, RespuestasQueNoSeReutilizan) {
  struct Caso {
    const char* nombre;
    std::string respuesta;
    std::string cuerpo;  // what the client keeps of it (at most 10 bytes)
  } casos[] = {
      {"Connection: close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", "ok"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"cuerpo hasta el cierre", "HTTP/1.1 200 OK\r\n\r\nok", "ok"},
      {"cuerpo mayor que el maximo", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789",
       "0123456789"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string u = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/";
    int conexiones = 0, peticiones = 0;
    // Each connection answers its first request as the case says and then
    // closes; a client that sent a second request on it would fail or hang.
    auto servir = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, s] = co_await a.async_accept(tupla);
        if (ec) co_return;
        ++conexiones;
        auto p = co_await prueba::leerPeticion(s);
        if (!p) continue;
        ++peticiones;
        co_await asio::async_write(s, asio::buffer(c.respuesta), tupla);
        boost::system::error_code ig;
        s.shutdown(tcp::socket::shutdown_both, ig);
      }
    };
    asio::co_spawn(ioc, servir(), asio::detached);
    ClienteHTTP cli(5s, 10, Reuso{});
    for (const char* m : {"POST", "POST"}) {
      auto r = pedir(ioc, cli, m, u);
      ASSERT_TRUE(r) << r.error().texto();
      EXPECT_EQ(r->cuerpo, c.cuerpo);
    }
    EXPECT_EQ(conexiones, 2);
    EXPECT_EQ(peticiones, 2);
    a.close();
  }
}

// A kept connection that the peer closed, reset or half-closed while it was
// idle is noticed before anything is sent on it: the request goes out once,
// on a new connection, whatever its method.
TEST(Reuso, ConexionLibreQueElParTermino) {
  struct Caso {
    const char* nombre;
    std::function<void(PeerVivo&)> terminar;
  } casos[] = {
      {"cerrada", [](PeerVivo& p) { p.cerrarTodas(false); }},
      {"reset", [](PeerVivo& p) { p.cerrarTodas(true); }},
      {"medio cerrada", [](PeerVivo& p) { p.mediaCerrarTodas(); }},
  };
  for (const auto& c : casos)
    for (const char* m : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(c.nombre) + " " + m);
      asio::io_context ioc;
      PeerVivo peer(ioc);
      ClienteHTTP cli(5s, 1024, Reuso{});
      ASSERT_TRUE(pedir(ioc, cli, "GET", peer.url("/1")));
      c.terminar(peer);
      auto r = pedir(ioc, cli, m, peer.url("/2"));
      ASSERT_TRUE(r) << r.error().texto();
      EXPECT_EQ(peer.conexiones, 2);
      ASSERT_EQ(peer.peticiones.size(), 2u);
      EXPECT_EQ(peer.peticiones[1], (std::pair<int, std::string>{2, std::string(m) + " /2"}));
    }
}

// A kept connection that the peer drops just as the request reaches it:
// nothing of an answer came, so a GET, or a POST its caller declared
// repeatable (an upsert), is sent once more on a new connection, and any
// other POST, which the peer may have applied, is not repeated.
TEST(Reuso, CaidaConLaPeticionEnviadaSoloRepiteLoIdempotente) {
  struct Caso { const char* metodo; bool repetible; } casos[] = {{"GET", false}, {"POST", true}, {"POST", false}};
  for (Tras t : {Tras::cerrarSinResponder, Tras::resetSinResponder})
    for (auto [m, repetible] : casos) {
      SCOPED_TRACE(std::string(m) + (repetible ? " repetible" : "") +
                   (t == Tras::resetSinResponder ? " reset" : " cerrada"));
      asio::io_context ioc;
      PeerVivo peer(ioc);
      peer.tras = [t](int n) { return n == 2 ? t : Tras::responder; };
      ClienteHTTP cli(5s, 1024, Reuso{});
      ASSERT_TRUE(pedir(ioc, cli, "GET", peer.url("/1")));
      auto r = pedir(ioc, cli, m, peer.url("/2"), repetible);
      const std::string enviado = std::string(m) + " /2";
      int vecesEnviado = 0;
      for (const auto& [con, p] : peer.peticiones) vecesEnviado += p == enviado;
      if (std::string(m) == "GET" || repetible) {
        ASSERT_TRUE(r) << r.error().texto();
        EXPECT_EQ(vecesEnviado, 2);
        EXPECT_EQ(peer.peticiones.back().first, 2);  // on a new connection
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(vecesEnviado, 1);
        EXPECT_TRUE(r.error().texto().starts_with("POST \"" + peer.url("/2") + "\": ")) << r.error().texto();
        // The broken connection is gone: the next request succeeds.
        ASSERT_TRUE(pedir(ioc, cli, "POST", peer.url("/3")));
        EXPECT_EQ(peer.conexiones, 2);
      }
    }
}

// A peer that stops answering on a kept connection: the request ends at the
// client's limit (not repeated: it may have been applied) and the next one
// goes out on a new connection.
TEST(Reuso, ParQueCallaEnUnaConexionGuardada) {
  asio::io_context ioc;
  PeerVivo peer(ioc);
  peer.tras = [](int n) { return n == 2 ? Tras::callar : Tras::responder; };
  ClienteHTTP cli(300ms, 1024, Reuso{});
  ASSERT_TRUE(pedir(ioc, cli, "GET", peer.url("/1")));
  auto r = pedir(ioc, cli, "POST", peer.url("/2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fallo(), Fallo::limiteCliente);
  ASSERT_TRUE(pedir(ioc, cli, "POST", peer.url("/3")));
  EXPECT_EQ(peer.conexiones, 2);
  EXPECT_EQ(peer.peticiones.size(), 3u);
}

// Many requests at once never open more connections than the limit; the
// others wait their turn and all are answered.
TEST(Reuso, ElLimitePorOrigenNuncaSeSupera) {
  asio::io_context ioc;
  PeerVivo peer(ioc);
  peer.demora = 10ms;
  // Some connections end after their answer, so places are freed by
  // closing as well as by giving connections back.
  peer.tras = [](int n) { return n % 4 == 0 ? Tras::responderYCerrar : Tras::responder; };
  ClienteHTTP cli(10s, 1024, Reuso{.porOrigen = 3});
  int bien = 0;
  prueba::correr(ioc, [&]() -> asio::awaitable<void> {
    auto ctx = Contexto::raiz(ioc);
    auto una = [&](int i) -> asio::awaitable<void> {
      PeticionHTTP p{i % 2 ? "GET" : "POST", peer.url("/" + std::to_string(i))};
      auto r = co_await cli.hacer(ctx, p);
      bien += r.has_value();
    };
    for (int i = 0; i < 24; ++i) asio::co_spawn(ioc, una(i), asio::detached);
    std::function<bool()> todas = [&] { return bien == 24; };
    co_await hasta(ctx, todas);
  }());
  EXPECT_EQ(bien, 24);
  EXPECT_EQ(peer.peticiones.size(), 24u);
  EXPECT_LE(peer.pico, 3);
  EXPECT_GE(peer.conexiones, 6);  // every fourth answer closed its connection
}

// The client's limit counts from the call: a request that waits for a place
// the whole time fails with it and never reaches the peer.
TEST(Reuso, EsperarTurnoCuentaEnElLimite) {
  asio::io_context ioc;
  PeerVivo peer(ioc);
  peer.tras = [](int) { return Tras::callar; };
  ClienteHTTP largo(5s, 1024, Reuso{.porOrigen = 1});
  ClienteHTTP corto = largo;  // a copy shares the pool
  Res<RespuestaHTTP> segundo;
  prueba::correr(ioc, [&]() -> asio::awaitable<void> {
    auto ctx = Contexto::raiz(ioc);
    auto primero = Contexto::hijo(ctx);
    auto ocupar = [&]() -> asio::awaitable<void> {
      PeticionHTTP p{"GET", peer.url("/1")};
      co_await largo.hacer(primero, p);
    };
    asio::co_spawn(ioc, ocupar(), asio::detached);
    std::function<bool()> ocupado = [&] { return peer.peticiones.size() == 1; };
    co_await hasta(ctx, ocupado);
    PeticionHTTP p{"GET", peer.url("/2")};
    segundo = co_await corto.hacer(Contexto::conPlazo(ctx, 200ms), p);
    primero->cancelar();
  }());
  ASSERT_FALSE(segundo);
  EXPECT_EQ(segundo.error().fallo(), Fallo::plazo);
  EXPECT_EQ(peer.peticiones.size(), 1u);
  EXPECT_EQ(peer.conexiones, 1);
}

// cerrar() (sign-out) closes the idle connections at once and later requests
// keep nothing; an idle connection is also closed after its idle time.
TEST(Reuso, CerrarYTiempoOcioso) {
  asio::io_context ioc;
  PeerVivo peer(ioc);
  ClienteHTTP cli(5s, 1024, Reuso{});
  ASSERT_TRUE(pedir(ioc, cli, "GET", peer.url()));
  EXPECT_EQ(peer.abiertas, 1);
  cli.cerrar();
  bool cerrada = prueba::correr(ioc, hasta(Contexto::raiz(ioc), [&] { return peer.abiertas == 0; }));
  EXPECT_TRUE(cerrada);
  ASSERT_TRUE(pedir(ioc, cli, "GET", peer.url()));
  ASSERT_TRUE(pedir(ioc, cli, "GET", peer.url()));
  EXPECT_EQ(peer.conexiones, 3);
  EXPECT_TRUE(prueba::correr(ioc, hasta(Contexto::raiz(ioc), [&] { return peer.abiertas == 0; })));

  ClienteHTTP breve(5s, 1024, Reuso{.ocio = 50ms});
  ASSERT_TRUE(pedir(ioc, breve, "GET", peer.url()));
  EXPECT_EQ(peer.abiertas, 1);
  EXPECT_TRUE(prueba::correr(ioc, hasta(Contexto::raiz(ioc), [&] { return peer.abiertas == 0; })));
}

// ---------------------------------------------------------------------------
// TLS: the second connection to an origin resumes the first one's session,
// with SNI and the certificate checks of every new connection.

const std::string kDatosReuso = std::string(FJDX_DIR_PRUEBAS) + "/unit/datos/red/";

TEST(ReusoTLS, SesionReanudadaEnLaConexionSiguiente) {
  prueba::ponerVariable("SSL_CERT_FILE", kDatosReuso + "ca.pem");
  asio::io_context ioc;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(kDatosReuso + "servidor.pem");
  tls.use_private_key_file(kDatosReuso + "servidor.key", asio::ssl::context::pem);
  // A server that resumes sessions names the context they belong to.
  static const unsigned char kContextoSesion[] = "prueba";
  ::SSL_CTX_set_session_id_context(tls.native_handle(), kContextoSesion, sizeof kContextoSesion - 1);
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string u = "https://localhost:" + std::to_string(a.local_endpoint().port()) + "/";
  struct Visto {
    bool reanudada;
    std::string sni;
  };
  std::vector<Visto> vistos;
  // Each connection: handshake, one request, an answer that closes it.
  auto servir = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(tupla);
      if (ec) co_return;
      asio::ssl::stream<tcp::socket> f(std::move(s), tls);
      auto [eh] = co_await f.async_handshake(asio::ssl::stream_base::server, tupla);
      if (eh) continue;
      const char* sni = ::SSL_get_servername(f.native_handle(), TLSEXT_NAMETYPE_host_name);
      vistos.push_back({::SSL_session_reused(f.native_handle()) == 1, sni ? sni : ""});
      co_await prueba::leerPeticion(f);
      std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      co_await asio::async_write(f, asio::buffer(r), tupla);
      co_await f.async_shutdown(tupla);
    }
  };
  asio::co_spawn(ioc, servir(), asio::detached);
  ClienteHTTP cli(5s, 1024, Reuso{});
  for (int i = 0; i < 3; ++i) {
    auto r = pedir(ioc, cli, "GET", u);
    ASSERT_TRUE(r) << r.error().texto();
  }
  ASSERT_EQ(vistos.size(), 3u);
  EXPECT_FALSE(vistos[0].reanudada);
  EXPECT_TRUE(vistos[1].reanudada);
  EXPECT_TRUE(vistos[2].reanudada);
  for (const auto& v : vistos) EXPECT_EQ(v.sni, "localhost");
  a.close();
}

}  // namespace
}  // namespace fjdx
