// The activity log and status text of App, and the process log behind them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/registro.hpp"

namespace fjdx {
namespace {

namespace fs = std::filesystem;

TEST(Actividad, GuardaLasUltimas120LineasConFechaYDosBlancos) {
  asio::io_context ioc;
  App app(ioc, "/nonexistent/conector.json", false, 7731);
  for (int i = 1; i <= 121; ++i) app.log("mensaje " + std::to_string(i));

  const auto logs = app.actividad();
  ASSERT_EQ(logs.size(), App::kMaxLogs);
  const std::regex forma(R"(\d\d/\d\d \d\d:\d\d:\d\d  mensaje 2)");
  EXPECT_TRUE(std::regex_match(logs.front(), forma)) << logs.front();
  EXPECT_TRUE(logs.back().ends_with("  mensaje 121"));
}

TEST(Actividad, SetEstadoReemplazaElTexto) {
  asio::io_context ioc;
  App app(ioc, "/nonexistent/conector.json", false, 7731);
  app.setEstado("Conectado. Configura al menos una impresora.");
  app.setEstado("Vigilando 2 impresoras");
  EXPECT_EQ(app.textoEstado(), "Vigilando 2 impresoras");
  EXPECT_TRUE(app.actividad().empty());  // the status text is not logged
}

// One search at a time; a search that ended without a result (it failed)
// frees the next one and leaves the last result on the page.
TEST(AppBusqueda, UnaALaVezYUnFalloConservaElResultado) {
  asio::io_context ioc;
  App app(ioc, "/nonexistent/conector.json", false, 7731);
  EXPECT_TRUE(app.empezarBusqueda());
  EXPECT_FALSE(app.empezarBusqueda());
  app.terminarBusqueda(std::vector<Encontrada>{{.Tipo = "klipper", .IP = "10.0.0.3"}});
  EXPECT_TRUE(app.empezarBusqueda());
  app.terminarBusqueda(std::nullopt);
  const App::Vista v = app.vista();
  EXPECT_FALSE(v.buscando);
  ASSERT_TRUE(v.encontradas);
  ASSERT_EQ(v.encontradas->size(), 1u);
  EXPECT_EQ((*v.encontradas)[0].IP, "10.0.0.3");
}

// Many threads logging at once: every line reaches the file whole, once,
// with the date prefix. (The process log is global: this test opens it on
// a temporary file for the rest of this process.)
TEST(Registro, LineasEnterasDesdeVariosHilos) {
  auto ruta = (fs::temp_directory_path() / ("fjdx-registro-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))).string();
  fs::remove(ruta);
  ASSERT_TRUE(abrirRegistro(ruta));
  {
    asio::io_context ioc;
    App app(ioc, "/nonexistent/conector.json", false, 7731);
    std::vector<std::thread> hilos;
    for (int h = 0; h < 4; ++h)
      hilos.emplace_back([&app, h] {
        for (int i = 0; i < 50; ++i) app.log("hilo " + std::to_string(h) + " linea " + std::to_string(i));
      });
    for (auto& t : hilos) t.join();
  }
  std::ifstream f(ruta);
  const std::regex forma(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hilo (\d) linea (\d+))");
  std::set<std::string> vistas;
  std::string linea;
  int n = 0;
  while (std::getline(f, linea)) {
    ++n;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(linea, m, forma)) << linea;
    vistas.insert(m[1].str() + "/" + m[2].str());
  }
  EXPECT_EQ(n, 200);
  EXPECT_EQ(vistas.size(), 200u);
  f.close();  // Windows removes no file that is open without sharing
  fs::remove(ruta);
}

}  // namespace
}  // namespace fjdx
