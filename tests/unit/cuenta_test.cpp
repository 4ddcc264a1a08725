// The account lifecycle against a fake site: the merged printer list, the
// resume of a saved sign-in, and the watch loop's signature rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "app/app.hpp"
#include "conector/conector.hpp"
#include "nube/nube.hpp"
#include "red/espera.hpp"
#include "sitio_falso.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;
using prueba::Pedido;
using prueba::Respuesta;

struct Cuenta : ::testing::Test {
  asio::io_context ioc;
  // Process id plus test name, so tests running in parallel never share a settings file.
  std::filesystem::path carpeta = std::filesystem::path(::testing::TempDir()) /
                                  ("cuenta-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<App> app;
  std::shared_ptr<prueba::SitioFalso> sitio = prueba::SitioFalso::iniciar(ioc);
  Json impresoras = Json::array();  // what "ajustes" lists
  // A non-empty body here replaces the normal token reply, which is how a test plays a refused
  // refresh.
  Respuesta alRefrescar{200, ""};    // empty: a fresh token

  void SetUp() override {
    std::filesystem::create_directories(carpeta);
    app = std::make_unique<App>(ioc, (carpeta / "conector.json").string(), false, 0);
    // The desktop hooks are replaced before anything is loaded, so a test neither opens a browser
    // nor touches the machine's start-up settings.
    app->escritorio.abrirNavegador = [](const std::string&) {};
    app->escritorio.ponerArranque = [](bool) { return Error(); };
    app->cargar();
    // Set after `cargar`, so that loading cannot put another address over the fake site's.
    app->cambiarConfig([this](Config& c) { c.Site = sitio->url(); });
    // The handler reads `impresoras` and `alRefrescar` on each request, so a test can change what
    // the site answers while the app is running. The exact refresh route has to be tested before
    // the general token prefix, which would match it too.
    sitio->atender = [this](const Pedido& p) -> Respuesta {
      if (p.ruta == "/config.js")
        return {200, "{SUPABASE_URL: '" + sitio->url() + "', SUPABASE_ANON_KEY: 'k'}"};
      if (p.ruta == "/auth/v1/token?grant_type=refresh_token" && !alRefrescar.cuerpo.empty())
        return alRefrescar;
      if (p.ruta.starts_with("/auth/v1/token"))
        return {200, prueba::tokenJSON("acc", "ref-nuevo", 3600, "u1", "ana@taller.es")};
      if (p.ruta == "/rest/v1/docs?select=data&id=eq.ajustes")
        return {200, aTexto(Json::array({{{"data", {{"impresoras", impresoras}}}}}))};
      // Other requests get a plain success, so calls a test does not care about do not fail.
      return {201, ""};
    };
  }
  void TearDown() override { std::filesystem::remove_all(carpeta); }
  void guardarToken(const std::string& t) {
    app->cambiarConfig([&t](Config& c) { c.Refresh = t; });
  }
  // Reads the file back from disk, to check what was really saved and not just what the app holds
  // in memory.
  Json archivo() {
    std::ifstream f(carpeta / "conector.json");
    return Json::parse(f);
  }
};

// The site decides which printers exist and their names; the local settings add type and address.
// So p1 is shown as "Voron" rather than "local", and "5", with no local entry, gets type "no".
TEST_F(Cuenta, ListaUneElSitioConLosAjustesLocales) {
  app->ponerTaller({{"p1", "Voron"}, {"5", "Prusa"}});
  app->cambiarConfig([](Config& c) {
    c.Impresoras["p1"] = ImpCfg{.ID = "p1", .Nombre = "local", .Tipo = "klipper", .IP = "10.0.0.2"};
    c.Impresoras["viejo"] = ImpCfg{.ID = "viejo", .Tipo = "klipper", .IP = "10.0.0.3"};
  });
  auto l = app->lista();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], (ImpCfg{.ID = "p1", .Nombre = "Voron", .Tipo = "klipper", .IP = "10.0.0.2"}));
  EXPECT_EQ(l[1], (ImpCfg{.ID = "5", .Nombre = "Prusa", .Tipo = "no"}));
  EXPECT_TRUE(app->config().Impresoras.contains("viejo"));  // left out, not deleted
}

// Having no saved token is not an error: the call returns ok without even asking for `/config.js`.
TEST_F(Cuenta, SinTokenNoHayPeticiones) {
  EXPECT_TRUE(prueba::correr(ioc, app->conectarCuenta(app->raiz)).ok());
  EXPECT_TRUE(sitio->pedidos.empty());
  EXPECT_EQ(app->textoEstado(), "");
}

TEST_F(Cuenta, ReanudarGuardaElTokenRotadoYArranca) {
  guardarToken("ref-guardado");
  impresoras = Json::array({{{"id", "p1"}, {"nombre", "Voron"}}});
  EXPECT_TRUE(prueba::correr(ioc, app->conectarCuenta(app->raiz)).ok());
  // The reply carried a new refresh token, and that one has to reach the disk: a later start would
  // otherwise present the replaced one.
  EXPECT_EQ(archivo()["refresh"], "ref-nuevo");
  EXPECT_EQ(archivo()["email"], "ana@taller.es");
  EXPECT_TRUE(app->nubeActual() && app->conectorActual());
  // p1 comes from the site but has no local type or address yet, so there is nothing to watch.
  EXPECT_EQ(app->textoEstado(), "Conectado. Configura al menos una impresora.");
}

TEST_F(Cuenta, RefrescoRechazadoOlvidaElToken) {
  guardarToken("ref-revocado");
  alRefrescar = {400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token: Already Used"})"};
  Error err = prueba::correr(ioc, app->conectarCuenta(app->raiz));
  EXPECT_TRUE(err.es(errSesionCaducada()));
  // A refusal by the site removes the key from the file, unlike an unreachable site, which keeps
  // it.
  EXPECT_FALSE(archivo().contains("refresh"));
  EXPECT_EQ(app->textoEstado(), "la sesión ha caducado: vuelve a entrar con tu email y contraseña");
  EXPECT_FALSE(app->nubeActual());
}

TEST_F(Cuenta, SitioCaidoConservaElToken) {
  guardarToken("ref-guardado");
  prueba::PuertoCerrado cerrado(ioc);
  // Points the app at a port where nothing listens, so the failure is one of connection and says
  // nothing about the token.
  app->cambiarConfig([&](Config& c) { c.Site = "http://127.0.0.1:" + std::to_string(cerrado.puerto()); });
  EXPECT_TRUE(prueba::correr(ioc, app->conectarCuenta(app->raiz)));
  EXPECT_TRUE(app->textoEstado().starts_with("Sin conexión con tu web: no encuentro tu web en "));
  EXPECT_EQ(app->config().Refresh, "ref-guardado");
}

TEST_F(Cuenta, VigilanciaReiniciaSoloCuandoCambiaLaLista) {
  guardarToken("ref-guardado");
  impresoras = Json::array({{{"id", "p1"}, {"nombre", "Voron"}}});
  ASSERT_TRUE(prueba::correr(ioc, app->conectarCuenta(app->raiz)).ok());
  const auto inicial = app->conectorActual();  // a restart by the watch loop replaces it
  ASSERT_TRUE(inicial);
  // Set before the loop starts, so that its first pause is short as well.
  app->pausaVigilancia = 5ms;
  auto ctx = Contexto::hijo(app->raiz);
  asio::co_spawn(ioc, app->vigilancia(ctx), asio::detached);

  // Waits for `n` more reads of the printer list (passes of the loop while
  // it restarts nothing), or until a condition holds.
  auto lecturas = [&] { return sitio->contar("/rest/v1/docs?select=data&id=eq.ajustes"); };
  // The watch loop shares `ioc`, so it advances while this wait runs; the 1 ms pauses give it its
  // turn.
  auto hasta = [&](std::function<bool()> cond) {
    prueba::correr(ioc, [&]() -> asio::awaitable<void> {
      while (!cond()) co_await espera(ctx, 1ms);
    }());
  };
  // Counts from the reads already made: with 4 so far, `pasadas(3)` returns once there are 7.
  auto pasadas = [&](int n) {
    int objetivo = lecturas() + n;
    hasta([&] { return lecturas() >= objetivo; });
  };
  pasadas(3);
  EXPECT_EQ(app->conectorActual(), inicial);  // the first pass only records the signature; no change since

  impresoras.push_back({{"id", "p2"}, {"nombre", "Prusa"}});
  hasta([&] { return app->conectorActual() != inicial; });  // a printer added on the site: restarted
  auto primero = app->conectorActual();

  pasadas(3);
  EXPECT_EQ(app->conectorActual(), primero);  // unchanged list: no restart

  // Loopback, on a port where nothing listens: the worker it starts stays here.
  prueba::PuertoCerrado cerrado(ioc);
  app->cambiarConfig([&](Config& c) {
    c.Impresoras["p1"] = ImpCfg{.ID = "p1", .Tipo = "klipper", .IP = "127.0.0.1", .Puerto = cerrado.puerto()};
  });
  hasta([&] { return app->conectorActual() != primero; });  // a local setting changed: restarted
  // The list holds p1 and p2, but only p1 has a type and an address, hence one.
  EXPECT_EQ(app->textoEstado(), "Vigilando 1 impresora");
  // The loop is cancelled before the connector is stopped, so it cannot start another one in its
  // place.
  ctx->cancelar();
  app->conectorActual()->Parar();
}

}  // namespace
}  // namespace fjdx
