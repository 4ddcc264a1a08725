// The port scan and the identification against fake hosts on loopback.
//
// Loopback holds the whole of 127/8, so 127.77.N.0/24 is a network of 254
// hosts this test can listen on: each fake printer binds its own address,
// every other host refuses at once. The scan's ports are moved to free high
// ports (found at start), so no service of the machine listening on all
// addresses answers for the fake hosts.
//
// The peers are written on raw sockets from the protocols (HTTP/1.1 answers
// typed out; a TCP listener that never speaks; one that resets), sharing no
// code with the client under test.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <functional>
#include <map>
#include <memory>

#include "descubrir/escaneo.hpp"
#include "descubrir/identificar.hpp"
#include "drivers/creality.hpp"
#include "drivers/reconocer.hpp"
#include "http_guion.hpp"
#include "red/contexto.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using prueba::tupla;

// How a fake host answers one request for a path.
struct RespuestaHost {
  enum class Modo { texto, silencio, reset, enorme, gotea } modo = Modo::texto;
  std::string crudo;  // modo texto: the whole HTTP answer as sent
};

RespuestaHost http(int estado, std::string cuerpo, std::string cabeceras = "") {
  return {RespuestaHost::Modo::texto, "HTTP/1.1 " + std::to_string(estado) + " X\r\n" + cabeceras +
                                      "Content-Length: " + std::to_string(cuerpo.size()) +
                                      "\r\nConnection: close\r\n\r\n" + cuerpo};
}
RespuestaHost modo(RespuestaHost::Modo m) { return {m, ""}; }

// One listener of a fake host: a path → answer table (paths it lacks get
// 404), or no table at all for a port that accepts and never reads.
struct Puerto {
  tcp::acceptor acc;
  std::map<std::string, RespuestaHost> rutas;
  bool mudo = false;
  int conexiones = 0;
  std::vector<std::string> pedidos;  // request lines

  Puerto(asio::io_context& ioc, const std::string& ip, std::uint16_t p)
      : acc(ioc, tcp::endpoint(asio::ip::make_address(ip), p)) {}
};

asio::awaitable<void> atender(std::shared_ptr<Puerto> pu, tcp::socket s) {
  ++pu->conexiones;
  if (pu->mudo) {
    asio::steady_timer t(s.get_executor(), 30s);
    co_await t.async_wait(tupla);
    co_return;
  }
  auto leida = co_await prueba::leerPeticion(s);
  if (!leida) co_return;
  pu->pedidos.push_back(leida->cabeza.substr(0, leida->cabeza.find("\r\n")));
  auto it = pu->rutas.find(leida->ruta);
  RespuestaHost r = it == pu->rutas.end() ? http(404, "not found") : it->second;
  switch (r.modo) {
    case RespuestaHost::Modo::texto:
      co_await asio::async_write(s, asio::buffer(r.crudo), tupla);
      break;
    case RespuestaHost::Modo::silencio: {
      asio::steady_timer t(s.get_executor(), 30s);
      co_await t.async_wait(tupla);
      break;
    }
    case RespuestaHost::Modo::reset: {
      s.set_option(asio::socket_base::linger(true, 0));
      break;
    }
    case RespuestaHost::Modo::enorme: {
      // 100 MB announced; "klippy" and "octoprint" only come after the first
      // 256 KiB. Written until the reader goes away.
      std::string cab = "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n";
      auto [e1, n1] = co_await asio::async_write(s, asio::buffer(cab), tupla);
      std::string trozo(64 * 1024, 'x');
      for (int i = 0; i < 1600 && !e1; ++i) {
        std::string t = i == 5 ? std::string(R"({"klippy":"octoprint prusalink"})") + trozo : trozo;
        auto [e2, n2] = co_await asio::async_write(s, asio::buffer(t), tupla);
        if (e2) break;
      }
      break;
    }
    case RespuestaHost::Modo::gotea: {
      std::string cab = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
      auto [e1, n1] = co_await asio::async_write(s, asio::buffer(cab), tupla);
      const std::string texto = R"(                    {"result":{"klippy_state":"ready"}})";
      for (std::size_t i = 0; !e1 && i < 10000; ++i) {
        asio::steady_timer t(s.get_executor(), 100ms);
        co_await t.async_wait(tupla);
        char c = texto[std::min(i, texto.size() - 1)];
        auto [e2, n2] = co_await asio::async_write(s, asio::buffer(&c, 1), tupla);
        if (e2) break;
      }
      break;
    }
  }
  boost::system::error_code ig;
  s.shutdown(tcp::socket::shutdown_send, ig);
  s.close(ig);
}

asio::awaitable<void> aceptar(std::shared_ptr<Puerto> pu) {
  for (;;) {
    auto [ec, s] = co_await pu->acc.async_accept(tupla);
    if (ec) co_return;
    asio::co_spawn(pu->acc.get_executor(), atender(pu, std::move(s)), asio::detached);
  }
}

// A free TCP port on every address right now.
std::uint16_t puertoLibre(asio::io_context& ioc) {
  tcp::acceptor a(ioc, tcp::endpoint(tcp::v4(), 0));
  return a.local_endpoint().port();
}

class Escaneo : public ::testing::Test {
 protected:
  void SetUp() override {
    ps = {puertoLibre(ioc), puertoLibre(ioc), puertoLibre(ioc), puertoLibre(ioc),
          puertoLibre(ioc), puertoLibre(ioc), puertoLibre(ioc)};
    // The families' ports, each moved to a free port of this test.
    op.desvios = {{7125, ps.moonraker}, {80, ps.web},         {9999, ps.creality}, {8898, ps.flashforge},
                  {5000, ps.octoprint}, {4408, ps.moonraker2}, {3030, ps.elegoo}};
    op.reconocer.limitePeticion = 1500ms;
    op.reconocer.conexionWS = 1s;
    op.reconocer.escuchaWS = 500ms;
    // A network of its own per test process, so parallel runs do not meet.
    red = {127, 77, static_cast<std::uint8_t>(::getpid() % 200 + 20), 0};
  }
  void TearDown() override {
    for (auto& p : puertos) p->acc.close();
    ioc.run_for(100ms);
  }
  std::string host(int n) { return textoIP(Red{red[0], red[1], red[2], static_cast<std::uint8_t>(n)}); }
  std::shared_ptr<Puerto> escuchar(int n, std::uint16_t p, std::map<std::string, RespuestaHost> rutas = {}) {
    auto pu = std::make_shared<Puerto>(ioc, host(n), p);
    pu->rutas = std::move(rutas);
    asio::co_spawn(ioc, aceptar(pu), asio::detached);
    puertos.push_back(pu);
    return pu;
  }

  asio::io_context ioc;
  Ctx raiz = Contexto::raiz(ioc);
  // Where the test's printers listen, by the role each port plays.
  struct Puertos {
    std::uint16_t moonraker, web, creality, flashforge, octoprint, moonraker2, elegoo;
  } ps{};
  OpcionesBusqueda op;
  Red red;
  std::vector<std::shared_ptr<Puerto>> puertos;
};

Encontrada encEscaneo(std::string tipo, std::string ip, std::string nombre, int puerto = 0, std::string nota = "",
               std::string modelo = "") {
  Encontrada e;
  e.Tipo = std::move(tipo);
  e.IP = std::move(ip);
  e.Nombre = std::move(nombre);
  e.Puerto = puerto;
  e.Nota = std::move(nota);
  e.Modelo = std::move(modelo);
  return e;
}

const std::string kNotaPrusa = "Te falta la contraseña de PrusaLink: pantalla de la impresora › Ajustes › Red › PrusaLink.";
const std::string kNotaOcto = "Te falta la clave API: en OctoPrint › Ajustes › Application Keys.";
const std::string kNotaFF = "Te faltan el número de serie y el código: pantalla › Ajustes › Red, activa «Modo solo LAN».";

TEST_F(Escaneo, UnaRedEnteraConCadaFamiliaYLoQueNoEsImpresora) {
  const std::string info = R"({"result":{"klippy_connected":true,"klippy_state":"ready","hostname":"voron"}})";
  // Klipper on its own port: port 0, the name from /server/info.
  escuchar(10, ps.moonraker, {{"/server/info", http(200, info)}});
  // Klipper on the third Moonraker port only, named by /printer/info.
  escuchar(11, ps.moonraker2, {{"/server/info", http(200, R"({"result":{"klippy_state":"startup"}})")},
                               {"/printer/info", http(200, R"({"result":{"hostname":"k1max"}})")}});
  // PrusaLink refusing without its password: only the Digest challenge tells.
  escuchar(12, ps.web, {{"/api/version", http(401, "", "WWW-Authenticate: Digest realm=\"Printer API\", nonce=\"1\"\r\n")}});
  // PrusaLink saying so in its body, on the second web port, with its host name.
  escuchar(13, ps.octoprint, {{"/api/version", http(200, R"({"api":"2.0.0","server":"2.1.2","text":"PrusaLink","hostname":"mk4"})")}});
  // OctoPrint known only by its page "/", in capitals, on the second web port.
  escuchar(14, ps.octoprint, {{"/api/version", http(403, "")}, {"/", http(200, "<title>OCTOPRINT</title>")}});
  // OctoPrint by its Server header.
  escuchar(15, ps.web, {{"/api/version", http(200, "{}", "Server: OctoPrint/1.9\r\n")}});
  // Flashforge: an open port alone decides; nobody asks it anything.
  auto ff = escuchar(16, ps.flashforge);
  ff->mudo = true;
  // Flashforge wins over Elegoo.
  escuchar(17, ps.flashforge)->mudo = true;
  escuchar(17, ps.elegoo)->mudo = true;
  escuchar(18, ps.elegoo)->mudo = true;
  // Not printers: a web server, one that never answers, one that resets,
  // one that answers 100 MB, one that trickles, a Creality port without
  // WebSocket, a Klipper-looking answer with another status.
  auto web = escuchar(30, ps.web, {{"/api/version", http(404, "<html>nginx</html>")}, {"/", http(200, "<h1>Hola</h1>")}});
  escuchar(31, ps.web, {{"/api/version", modo(RespuestaHost::Modo::silencio)}, {"/", modo(RespuestaHost::Modo::silencio)}});
  escuchar(32, ps.web, {{"/api/version", modo(RespuestaHost::Modo::reset)}, {"/", modo(RespuestaHost::Modo::reset)}});
  escuchar(33, ps.moonraker, {{"/server/info", modo(RespuestaHost::Modo::enorme)}});
  escuchar(33, ps.web, {{"/api/version", modo(RespuestaHost::Modo::enorme)}, {"/", modo(RespuestaHost::Modo::enorme)}});
  escuchar(34, ps.moonraker, {{"/server/info", modo(RespuestaHost::Modo::gotea)}});
  escuchar(35, ps.creality, {{"/", http(200, "no soy un websocket")}});
  escuchar(36, ps.moonraker, {{"/server/info", http(500, "klippy")}});
  escuchar(37, ps.moonraker, {{"/server/info", http(200, info.substr(0, 30))}});  // cut JSON: default name

  // Two interfaces in this /24: every host is still scanned once.
  auto red2 = red;
  red2[3] = 200;
  auto r = prueba::correr(ioc, escanear(raiz, {red, red2}, op));
  std::sort(r.begin(), r.end(), [](const Encontrada& a, const Encontrada& b) { return a.IP < b.IP; });
  std::vector<Encontrada> esperado = {
      encEscaneo("klipper", host(10), "voron"),
      encEscaneo("klipper", host(11), "k1max", ps.moonraker2),
      encEscaneo("prusalink", host(12), "Prusa", 0, kNotaPrusa),
      encEscaneo("prusalink", host(13), "mk4", ps.octoprint, kNotaPrusa),
      encEscaneo("octoprint", host(14), "OctoPrint", ps.octoprint, kNotaOcto),
      encEscaneo("octoprint", host(15), "OctoPrint", 0, kNotaOcto),
      encEscaneo("flashforge", host(16), "Flashforge", 0, kNotaFF),
      encEscaneo("flashforge", host(17), "Flashforge", 0, kNotaFF),
      encEscaneo("elegoo", host(18), "Elegoo"),
      encEscaneo("klipper", host(37), "Impresora Klipper"),
  };
  std::sort(esperado.begin(), esperado.end(), [](const Encontrada& a, const Encontrada& b) { return a.IP < b.IP; });
  EXPECT_EQ(r, esperado);

  // Each port of each host was tried once, and ports alone decide without a request.
  EXPECT_EQ(ff->conexiones, 1);
  // A web server is asked by Klipper's recogniser, then once by the one that
  // PrusaLink and OctoPrint share, never once per family.
  EXPECT_EQ(web->pedidos, (std::vector<std::string>{"GET /server/info HTTP/1.1", "GET /api/version HTTP/1.1",
                                                    "GET / HTTP/1.1"}));
  for (const auto& p : puertos) {
    if (p->mudo) {
      EXPECT_EQ(p->conexiones, 1) << p->acc.local_endpoint();
    }
  }
}

TEST_F(Escaneo, ElOrdenDeLasFamiliasDecide) {
  struct Caso {
    std::string nombre;
    std::function<void(int)> montar;
    std::vector<std::uint16_t> abiertos;
    std::optional<Encontrada> sale;
  };
  int n = 50;
  const std::string klippy = R"({"result":{"klippy_state":"ready"}})";
  std::vector<Caso> casos = {
      {"Klipper en el puerto web gana a PrusaLink y a Flashforge",
       [&](int h) { escuchar(h, ps.web, {{"/server/info", http(200, klippy)}, {"/api/version", http(200, "prusalink")}}); },
       {ps.web, ps.flashforge},
       encEscaneo("klipper", host(50), "Impresora Klipper", ps.web)},
      {"el primer puerto de Moonraker que contesta: el segundo",
       [&](int h) {
         escuchar(h, ps.moonraker, {{"/server/info", http(404, "")}});
         escuchar(h, ps.moonraker2, {{"/server/info", http(200, klippy)}});
       },
       {ps.moonraker, ps.moonraker2},
       encEscaneo("klipper", host(51), "Impresora Klipper", ps.moonraker2)},
      {"el nombre de /server/info gana al de /printer/info",
       [&](int h) {
         escuchar(h, ps.moonraker, {{"/server/info", http(200, R"({"result":{"klippy_state":"ready","hostname":"a"}})")},
                                    {"/printer/info", http(200, R"({"result":{"hostname":"b"}})")}});
       },
       {ps.moonraker},
       encEscaneo("klipper", host(52), "a")},
      {"un número como nombre se escribe como texto",
       [&](int h) { escuchar(h, ps.moonraker, {{"/server/info", http(200, R"({"result":{"klippy_state":"x","hostname":12.5}})")}}); },
       {ps.moonraker},
       encEscaneo("klipper", host(53), "12.5")},
      {"PrusaLink por la cabecera Server",
       [&](int h) { escuchar(h, ps.web, {{"/api/version", http(200, "{}", "Server: PrusaLink/2.1\r\n")}}); },
       {ps.web},
       encEscaneo("prusalink", host(54), "Prusa", 0, kNotaPrusa)},
      {"un 401 con Basic no es PrusaLink",
       [&](int h) { escuchar(h, ps.web, {{"/api/version", http(401, "", "WWW-Authenticate: Basic realm=\"x\"\r\n")}}); },
       {ps.web},
       std::nullopt},
      {"sin respuesta en el puerto web, Elegoo por su puerto",
       [&](int h) { escuchar(h, ps.elegoo)->mudo = true; },
       {ps.web, ps.elegoo},
       encEscaneo("elegoo", host(56), "Elegoo")},
      {"nada abierto que sirva", [&](int) {}, {ps.creality}, std::nullopt},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    c.montar(n);
    auto r = prueba::correr(ioc, identificar(raiz, host(n), c.abiertos, op));
    EXPECT_EQ(r, c.sale);
    ++n;
  }
}

TEST_F(Escaneo, GetTextoCortaElCuerpoYNoFallaNunca) {
  std::string grande(300 * 1024, 'a');
  escuchar(60, ps.web, {{"/grande", http(503, grande, "X-Uno: 1\r\n")}, {"/enorme", modo(RespuestaHost::Modo::enorme)}});
  auto base = "http://" + host(60) + ":" + std::to_string(ps.web);
  auto r = prueba::correr(ioc, getTexto(raiz, base + "/grande", 3s));
  EXPECT_EQ(r.estado, 503);
  EXPECT_EQ(r.cuerpo.size(), 256u * 1024);
  EXPECT_EQ(r.cabecera("x-uno"), "1");
  r = prueba::correr(ioc, getTexto(raiz, base + "/enorme", 3s));
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.cuerpo.size(), 256u * 1024);
  r = prueba::correr(ioc, getTexto(raiz, "http://" + host(61) + ":" + std::to_string(ps.web) + "/", 3s));
  EXPECT_EQ(r.estado, 0);
  EXPECT_TRUE(r.cabeceras.empty());
  EXPECT_TRUE(r.cuerpo.empty());
}

TEST_F(Escaneo, ConElContextoTerminadoNoSeConectaANadie) {
  auto pu = escuchar(70, ps.flashforge);
  pu->mudo = true;
  Ctx c = Contexto::hijo(raiz);
  c->cancelar();
  auto r = prueba::correr(ioc, escanear(c, {red}, op));
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(pu->conexiones, 0);
}

// The Creality probe's answer read on its own: which messages identify the
// printer, and the name shown for it.
TEST(AvisoCreality, NombreYModelo) {
  struct Caso {
    const char* mensaje;
    bool reconoce;
    const char* nombre;
    const char* modelo;
  };
  const Caso casos[] = {
      {R"({"model":"K1C","hostname":" K1C-2B3C ","printProgress":0})", true, "K1C-2B3C", "K1C"},
      {R"({"model":"K1 Max","hostname":"   "})", true, "Creality K1 Max", "K1 Max"},
      {R"({"nozzleTemp":"25.1"})", true, "Creality", ""},
      {R"({"state":1,"hostname":"otra"})", false, "antes", "antes"},
      {R"([{"model":"K1"}])", false, "antes", "antes"},
      {"no es json", false, "antes", "antes"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.mensaje);
    Encontrada e;
    e.Nombre = e.Modelo = "antes";
    EXPECT_EQ(leerAvisoCreality(c.mensaje, e), c.reconoce);
    EXPECT_EQ(e.Nombre, c.nombre);
    EXPECT_EQ(e.Modelo, c.modelo);
  }
}

}  // namespace
}  // namespace fjdx
