// The control API through the route table, with a real App in a temporary
// folder; requests are handed to the handler directly (the wire is covered by
// servidor_http_test.cpp).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "servidor/acceso.hpp"
#include "servidor/rutas.hpp"
#include "http_guion.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using prueba::correr;
using tcp = asio::ip::tcp;

// SetUp builds the App and its handler over one io_context that advances only while a test drives
// it. llamar() makes a request, runs the handler to its answer and decodes the JSON; tests then
// look for the effect in /api/estado, in app->config() or on disk. Setting app->red switches to
// network mode. Work that goes on after an answer, such as a search or the shutdown, needs the
// test to keep running ioc.
class API : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    const long proceso = ::getpid();
#else
    // A death test's child runs this again in a process of its own and ends
    // without TearDown: it takes its parent's folder, which the parent removes.
    const bool hijo = !GTEST_FLAG_GET(internal_run_death_test).empty();
    const long proceso = hijo ? ::getppid() : ::getpid();
#endif
    // Process and test name together keep runs in parallel apart, and let a death test's child
    // arrive at the same folder as its parent.
    dir = std::filesystem::temp_directory_path() /
          ("fjdx-api-" + std::to_string(proceso) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    app = std::make_unique<App>(ioc, (dir / "conector.json").string(), false, 7731);
    // Stands in for the desktop's start-up switch: it records each value asked for and returns
    // errArranque, so a test can make the switch fail.
    app->escritorio.ponerArranque = [this](bool on) {
      arranques.push_back(on);
      return errArranque;
    };
    app->escritorio.abrirNavegador = [](const std::string&) {};
    app->cambiarConfig([](Config& c) {
      c.Site = "https://taller.example//";
      c.Tema = "kelmora-0123456789ab";
      c.Codigo = "123456";
      c.Ntfy = "http://127.0.0.1:9";  // nothing listens there
    });
    h = rutas(*app);
  }
  void TearDown() override {
    // The App goes before the folder that holds its configuration, and while ioc still exists.
    app.reset();
    std::filesystem::remove_all(dir);
  }

  struct R {
    int estado;
    Json j;
  };
  // The defaults describe the owner's own page on this computer; a test overrides just what it
  // wants to be wrong. Passing {} as extra sends no headers at all.
  R llamar(std::string ruta, std::string cuerpo = "{}", Cabeceras extra = {{"X-FJDX", "1"}},
           std::string host = "127.0.0.1:7731", bool loopback = true) {
    PeticionCtl p;
    p.metodo = "POST";
    p.ruta = std::move(ruta);
    p.host = std::move(host);
    p.remoto = loopback ? "127.0.0.1" : "192.168.1.7";
    p.remotoLoopback = loopback;
    p.cabeceras = std::move(extra);
    p.cuerpo = std::move(cuerpo);
    // Each request gets its own child of the App's root context, cancelled once the answer is in.
    // A search started by a request still has to finish after that, so it cannot depend on this
    // context.
    p.ctx = Contexto::hijo(app->raiz);
    RespuestaCtl r = correr(ioc, h(p));
    p.ctx->cancelar();
    auto j = leerJSON(r.cuerpo);
    // Refusals and errors must be JSON too. If the body does not parse, the test is marked as
    // failed and a null Json is returned, so the caller does not dereference an empty result.
    EXPECT_TRUE(j) << r.cuerpo;
    return {r.estado, j ? *j : Json()};
  }
  Json estado() {
    R r = llamar("/api/estado");
    EXPECT_EQ(r.estado, 200);
    return r.j;
  }

  // Declared first so that it is destroyed last, after the App and the handler that work on it.
  asio::io_context ioc;
  std::filesystem::path dir;
  std::unique_ptr<App> app;
  Manejador h;
  std::vector<bool> arranques;
  // Empty by default, which means success.
  Error errArranque;
};

TEST_F(API, LaReglaDeAccesoVaAntesDelEndpoint) {
  const Json noPermitido{{"error", "No permitido"}};
  const Json pideCodigo{{"error", "Escribe el código de acceso"}, {"necesitaCodigo", true}};
  // A complete, valid printer: if the endpoint ran before the rule, it would be saved and the
  // check for an empty Impresoras would catch it.
  const std::string imp = R"({"id":"p1","tipo":"klipper","ip":"10.0.0.2"})";

  R r = llamar("/api/impresora", imp, {});
  EXPECT_EQ(r.estado, 403);
  EXPECT_EQ(r.j, noPermitido);
  r = llamar("/api/impresora", imp, {{"X-FJDX", "1"}}, "evil.example:7731");
  EXPECT_EQ(r.estado, 403);
  EXPECT_EQ(r.j, noPermitido);

  app->red = true;
  r = llamar("/api/impresora", imp, {{"X-FJDX", "1"}}, "192.168.1.2:7731", false);
  EXPECT_EQ(r.estado, 401);
  EXPECT_EQ(r.j, pideCodigo);
  // The right code but no X-FJDX: the missing header decides, so the answer is 403 and not a
  // request for the code.
  r = llamar("/api/impresora", imp, {{"X-Codigo", "123456"}}, "192.168.1.2:7731", false);
  EXPECT_EQ(r.estado, 403) << "403 antes que 401";
  EXPECT_TRUE(app->config().Impresoras.empty()) << "una petición rechazada no cambia nada";
  r = llamar("/api/estado", "", {{"X-FJDX", "1"}, {"X-Codigo", "123456"}}, "192.168.1.2:7731", false);
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.j["codigo"], "123456") << "en modo red el estado muestra el código";
}

// The family table the page builds its form from is behind the same rule.
TEST_F(API, FamiliasConLaReglaDeAcceso) {
  EXPECT_EQ(llamar("/api/familias", "", {}).estado, 403);
  app->red = true;
  EXPECT_EQ(llamar("/api/familias", "", {{"X-FJDX", "1"}}, "192.168.1.2:7731", false).estado, 401);
  R r = llamar("/api/familias", "", {{"X-FJDX", "1"}, {"X-Codigo", "123456"}}, "192.168.1.2:7731", false);
  // The sizes must match before the loop indexes both lists with the same i.
  ASSERT_EQ(r.estado, 200);
  const Json e = estado();
  ASSERT_EQ(r.j["familias"].size(), e["tipos"].size());
  for (std::size_t i = 0; i < e["tipos"].size(); ++i)
    EXPECT_EQ(r.j["familias"][i]["id"], e["tipos"][i]["id"]) << "el mismo orden que los tipos del estado";
}

// The gatekeeper answers from the headers; in network mode it brakes an
// address that keeps guessing the code, and never this computer.
TEST_F(API, ElPorteroFrenaAQuienAdivinaElCodigo) {
  app->red = true;
  Portero portero = porteria(*app);
  // `local`: from this computer naming itself, the owner's own page, which
  // needs no code.
  auto pedir = [&](const char* codigo, bool local = false, std::string ruta = "/api/estado") {
    PeticionCtl p;
    p.metodo = "GET";
    p.ruta = std::move(ruta);
    p.host = local ? "localhost:7731" : "192.168.1.2:7731";
    p.remoto = local ? "127.0.0.1" : "192.168.1.50";
    p.remotoLoopback = local;
    p.cabeceras = {{"X-FJDX", "1"}};
    if (codigo) p.cabeceras.emplace_back("X-Codigo", codigo);
    // An empty result lets the request go on to its handler; a filled one is the refusal to send.
    return portero(p);
  };
  EXPECT_FALSE(pedir(nullptr, false, "/")) << "the page itself is not judged";
  EXPECT_FALSE(pedir("123456")) << "the right code passes";
  // A local request needs no code: it never counts as a guess, whatever it sends.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(pedir(std::to_string(i).c_str(), true)) << i;
  // Five different wrong codes, "0" to "4", still get the ordinary 401. The fifth fills the quota,
  // so the next request from that address gets 429 without its code being judged.
  for (int i = 0; i < 5; ++i) {
    auto r = pedir(std::to_string(i).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->estado, 401) << i;
  }
  for (const char* codigo : {"7", "123456"}) {  // even the right code waits now
    auto r = pedir(codigo);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->estado, 429) << codigo;
    EXPECT_EQ(leerJSON(r->cuerpo)->at("error"), kDemasiados);
    auto espera = std::find_if(r->cabeceras.begin(), r->cabeceras.end(),
                               [](const auto& c) { return c.first == "Retry-After"; });
    ASSERT_NE(espera, r->cabeceras.end());
    // A wait of 0 would invite an immediate retry while the brake is still on.
    EXPECT_GT(std::stoi(espera->second), 0);
  }
  EXPECT_FALSE(pedir("123456", true)) << "meanwhile, the local user gets in";
  // Without X-FJDX: refused as always, braked or not.
  PeticionCtl sin;
  sin.ruta = "/api/estado";
  sin.remoto = "192.168.1.60";
  auto r = portero(sin);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->estado, 403);
}

TEST_F(API, EstadoTieneTodasLasClaves) {
  Json e = estado();
  for (const char* k : {"version", "site", "email", "conectado", "sesion", "app", "estado", "tema", "arranque",
                        "red", "codigo", "servicio", "logs", "tipos", "so", "buscando", "encontradas",
                        "impresoras"})
    EXPECT_TRUE(e.contains(k)) << k;
  EXPECT_EQ(e["version"], "2.0.0");
  EXPECT_EQ(e["codigo"], "") << "fuera del modo red no se muestra el código";
  EXPECT_EQ(e["app"], "Forjadex");
  EXPECT_EQ(e["conectado"], false);
#ifdef _WIN32
  EXPECT_EQ(e["so"], "windows");
#else
  EXPECT_EQ(e["so"], "linux");
#endif
  EXPECT_TRUE(e["logs"].is_null());
  // Null means that no search has ended yet. A search that finds nothing gives an empty array
  // instead, as the search test checks.
  EXPECT_TRUE(e["encontradas"].is_null());
  EXPECT_TRUE(e["impresoras"].is_null());
  ASSERT_EQ(e["tipos"].size(), 7u);
  EXPECT_EQ(e["tipos"][0]["id"], "bambu");
  EXPECT_EQ(e["tipos"][0].size(), 2u) << "solo id y nombre";

  // Hands in a result directly, so the list can be checked without touching the network.
  app->terminarBusqueda(std::vector<Encontrada>{{.Tipo = "klipper", .IP = "10.0.0.3", .Nombre = "Voron"}});
  app->log("una línea");
  e = estado();
  ASSERT_EQ(e["logs"].size(), 1u);
  // Only the end is compared, because the log puts a prefix before the text.
  EXPECT_TRUE(e["logs"][0].get<std::string>().ends_with("una línea"));
  EXPECT_EQ(e["encontradas"], Json::parse(R"([{"tipo":"klipper","ip":"10.0.0.3","nombre":"Voron"}])"));
}

TEST_F(API, ImpresoraGuardaLimpiaYEnmascara) {
  R r = llamar("/api/impresora", R"({"tipo":"klipper"})");
  EXPECT_EQ(r.estado, 400);
  EXPECT_EQ(r.j, (Json{{"error", "Datos incompletos"}}));
  // An id alone is not enough: a port of the wrong type gets the same answer as a missing id, and
  // neither saves anything.
  r = llamar("/api/impresora", R"({"id":"p1","puerto":"no"})");
  EXPECT_EQ(r.j, (Json{{"error", "Datos incompletos"}}));
  EXPECT_TRUE(app->config().Impresoras.empty());
  // The state lists the workshop's printers, so p1 must be in that list to show up later, and its
  // name comes from here.
  app->ponerTaller({{"p1", "Bambu del taller"}});

  r = llamar("/api/impresora",
             R"({"ID":"p1","nombre":"x","tipo":"bambu","ip":" 10.0.0.7 ","serie":"01p00a1","codigo":"12345678"})");
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.j, (Json{{"ok", true}}));
  {
    const ImpCfg g = app->impresoraGuardada("p1");
    EXPECT_EQ(g.IP, "10.0.0.7");
    EXPECT_EQ(g.Serie, "01P00A1");
    EXPECT_EQ(g.Nombre, "") << "el nombre viene de la lista del taller";
  }
  // Reads the file and not the App's memory, to show that the change reached the disk.
  std::ifstream f(dir / "conector.json");
  std::string guardado((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(guardado.find("12345678"), std::string::npos) << "la configuración se guardó";

  Json e = estado();
  ASSERT_EQ(e["impresoras"].size(), 1u);
  Json v = e["impresoras"][0];
  // Only the last two characters survive the mask: 12345678 becomes ••••78.
  EXPECT_EQ(v["codigo"], "••••78");
  EXPECT_EQ(v["nombre"], "Bambu del taller");
  EXPECT_FALSE(v.contains("clave"));
  EXPECT_TRUE(v["vivo"].is_null());

  // The page sends the masks back untouched: the saved code stays.
  r = llamar("/api/impresora", aTexto(v));
  EXPECT_EQ(r.estado, 200);
  // Had the mask been taken for a new code, this would now hold "••••78".
  EXPECT_EQ(app->config().Impresoras.at("p1").Codigo, "12345678");
}

TEST_F(API, SalirOlvidaLaCuentaYConservaLoDemas) {
  app->cambiarConfig([](Config& c) {
    c.Refresh = "tok";
    c.Email = "a@b.c";
    c.Impresoras["p1"] = ImpCfg{.ID = "p1", .Tipo = "klipper", .IP = "10.0.0.2"};
  });
  app->ponerTaller({{"p1", "Voron"}});
  app->setEstado("Conectado");
  // The state before leaving is checked too; without it, the empty values below would also pass if
  // the account had never been set.
  Json antes = estado();
  EXPECT_EQ(antes["sesion"], true);
  EXPECT_EQ(antes["email"], "a@b.c");
  EXPECT_EQ(antes["impresoras"].size(), 1u);

  R r = llamar("/api/salir");
  EXPECT_EQ(r.j, (Json{{"ok", true}}));
  Json e = estado();
  EXPECT_EQ(e["conectado"], false);
  EXPECT_EQ(e["sesion"], false);
  EXPECT_EQ(e["email"], "");
  EXPECT_EQ(e["estado"], "");
  // The workshop's list goes with the account, so nothing is shown, although the printer's own
  // settings remain in the configuration.
  EXPECT_TRUE(e["impresoras"].is_null());
  EXPECT_EQ(e["tema"], "kelmora-0123456789ab");
  const Config c = app->config();
  EXPECT_EQ(c.Impresoras.size(), 1u);
  EXPECT_EQ(c.Codigo, "123456");
}

TEST_F(API, Arranque) {
  struct {
    const char* cuerpo;
    bool on;
  } casos[] = {{R"({"on":true})", true}, {R"({"ON":true})", true}, {R"({"on":false})", false},
               {"basura", false},        {R"({"on":"sí"})", false}, {"", false}};
  // Only a real true turns it on. Text that is not JSON, an empty body or a string such as "sí"
  // counts as false, and the answer is still ok.
  for (const auto& c : casos) {
    arranques.clear();
    R r = llamar("/api/arranque", c.cuerpo);
    EXPECT_EQ(r.j, (Json{{"ok", true}})) << c.cuerpo;
    // The list was cleared for this case, so equality also proves that the switch was called
    // exactly once.
    EXPECT_EQ(arranques, std::vector<bool>{c.on}) << c.cuerpo;
    EXPECT_EQ(app->config().Arranque, c.on) << c.cuerpo;
  }
  // The last case left Arranque at false, so a failed request for true would show if it were saved
  // anyway.
  errArranque = Error::nuevo("no se pudo escribir la entrada");
  R r = llamar("/api/arranque", R"({"on":true})");
  EXPECT_EQ(r.estado, 400);
  // The error reaches the page with its first letter in upper case.
  EXPECT_EQ(r.j, (Json{{"error", "No se pudo escribir la entrada"}}));
  EXPECT_FALSE(app->config().Arranque) << "un fallo no cambia la configuración";
}

TEST_F(API, ProbarYEntrarDevuelvenElErrorDelDecodificador) {
  for (const char* ruta : {"/api/probar", "/api/entrar"}) {
    // A body cut off in the middle is an error here, unlike in /api/arranque, which takes it as
    // false.
    R r = llamar(ruta, "{\"id\":");
    EXPECT_EQ(r.estado, 400) << ruta;
    EXPECT_TRUE(r.j["error"].get<std::string>().starts_with("No es JSON válido")) << r.j;
  }
  R r = llamar("/api/probar", R"({"id":"p1","tipo":"klipper","ip":""})");
  EXPECT_EQ(r.estado, 400);
  EXPECT_EQ(r.j, (Json{{"error", "Falta la IP de la impresora"}}));
}

TEST_F(API, CerrarContestaYLuegoTerminaConEstado0) {
  // This style starts the test program again for the child, which therefore goes through SetUp
  // itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The answer must come back before the process ends, so the exit is awaited in a later run of
  // ioc. Each failure has its own code: 3 for a wrong answer, 4 for a missing log line, 5 if
  // nothing ended the process in ten seconds.
  EXPECT_EXIT(
      {
        R r = llamar("/api/cerrar");
        if (r.j != Json{{"ok", true}}) std::_Exit(3);
        const auto logs = app->actividad();
        if (logs.empty() || !logs.back().ends_with("Conector cerrado desde la página de control")) std::_Exit(4);
        ioc.restart();
        ioc.run_for(std::chrono::seconds(10));
        std::_Exit(5);  // the process should have ended by itself
      },
      ::testing::ExitedWithCode(0), "");
}

// A one-shot HTTP peer that records the request and answers `estado`.
asio::awaitable<std::string> unaPeticion(tcp::acceptor& acc, int estado) {
  // Errors arrive as values, so a failed accept ends in an empty string and not in an exception.
  auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "";
  auto leida = co_await prueba::leerPeticion(s);
  std::string datos = leida ? leida->cabeza + leida->cuerpo : std::string();
  // A zero length and a closed connection let the client know at once that the answer is complete.
  std::string resp = "HTTP/1.1 " + std::to_string(estado) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(resp), asio::as_tuple(asio::use_awaitable));
  co_return datos;
}

TEST_F(API, AvisoDePrueba) {
  // The configured server does not listen: an empty topic must not even try.
  app->cambiarConfig([](Config& c) { c.Tema = ""; });
  EXPECT_EQ(llamar("/api/aviso-prueba").j, (Json{{"ok", true}}));

  // Port 0 lets the system pick a free one, read back below for the configuration. The acceptor
  // already listens here, so a connection can queue before it is accepted.
  tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  app->cambiarConfig([&acc](Config& c) {
    c.Tema = "kelmora-0123456789ab";
    c.Ntfy = "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/";
  });
  for (int estado : {200, 500}) {
    std::string recibido;
    // Spawned before the call because llamar() is what runs ioc: peer and handler then take turns
    // on the same loop.
    asio::co_spawn(ioc, unaPeticion(acc, estado), [&](std::exception_ptr, std::string d) { recibido = d; });
    R r = llamar("/api/aviso-prueba");
    // The handler may finish before the peer has stored what it read, so the loop gets up to 200
    // more turns of at most 10 ms, about two seconds.
    for (int i = 0; i < 200 && recibido.empty(); ++i) ioc.run_one_for(std::chrono::milliseconds(10));
    if (estado == 200) {
      EXPECT_EQ(r.j, (Json{{"ok", true}}));
    } else {
      EXPECT_EQ(r.estado, 400);
      EXPECT_EQ(r.j, (Json{{"error", "HTTP 500"}}));
    }
    ASSERT_TRUE(recibido.starts_with("POST / HTTP/1.1\r\n")) << recibido;
    // The notice goes to the server's root with the topic inside the body. The text is compared
    // whole, so the order of the keys counts.
    EXPECT_TRUE(recibido.ends_with(
        R"({"click":"https://taller.example/app.html#prod",)"
        R"("message":"¡Funciona! Aquí te avisaré cuando una impresora termine, falle o se pause.",)"
        R"("priority":3,"tags":["printer"],"title":"Conector Forjadex","topic":"kelmora-0123456789ab"})"))
        << recibido;
  }
}

TEST_F(API, BuscarUnaSolaBusquedaALaVezYGuardaElResultado) {
  // Aimed at loopback only: an empty 127.x /24, and UDP targets where
  // nothing listens.
  std::string nadie;
  {
    // Binding to port 0 yields a port that was free; the socket closes at the end of the block,
    // which leaves the address with no listener.
    asio::ip::udp::socket u(ioc, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    nadie = "127.0.0.1:" + std::to_string(u.local_endpoint().port());
  }
  // The third number depends on the process, between 20 and 219, so that parallel runs tend to
  // scan different ranges: process 1234 gives 34 + 20 = 54.
  app->busqueda.redes = std::vector<Red>{{127, 78, static_cast<std::uint8_t>(::getpid() % 200 + 20), 0}};
  app->busqueda.destinosSSDP = {nadie};
  app->busqueda.destinoElegooTodos = nadie;
  app->busqueda.puertoSSDP = 0;
  // Short listening times, since no answer is expected and the search waits them out.
  app->busqueda.escuchaBambu = std::chrono::milliseconds(300);
  app->busqueda.limiteElegoo = std::chrono::milliseconds(200);

  EXPECT_TRUE(estado()["encontradas"].is_null());
  EXPECT_EQ(llamar("/api/buscar").j, Json::parse(R"({"ok":true})"));
  EXPECT_EQ(estado()["buscando"], true);
  EXPECT_EQ(llamar("/api/buscar").j, Json::parse(R"({"ok":true})"));  // starts nothing
  // A ceiling for a search that never ends; the check on "buscando" after the loop then fails
  // instead of the test hanging.
  auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (estado()["buscando"] == true && std::chrono::steady_clock::now() < fin) ioc.run_for(std::chrono::milliseconds(50));
  Json e = estado();
  EXPECT_EQ(e["buscando"], false);
  EXPECT_EQ(e["encontradas"], Json::array());
  std::vector<std::string> lineas;
  // The state alone cannot tell one search from two, but each finished search leaves its line in
  // the log.
  for (const auto& l : e["logs"])
    if (l.get<std::string>().find("Búsqueda terminada") != std::string::npos) lineas.push_back(l);
  ASSERT_EQ(lineas.size(), 1u) << "dos peticiones, una sola búsqueda";
  EXPECT_TRUE(lineas[0].ends_with("  Búsqueda terminada: no he encontrado impresoras")) << lineas[0];
}

}  // namespace
}  // namespace fjdx
