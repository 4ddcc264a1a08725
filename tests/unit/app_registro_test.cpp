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

  std::lock_guard l(app.mu);
  ASSERT_EQ(app.logs.size(), App::kMaxLogs);
  const std::regex forma(R"(\d\d/\d\d \d\d:\d\d:\d\d  mensaje 2)");
  EXPECT_TRUE(std::regex_match(app.logs.front(), forma)) << app.logs.front();
  EXPECT_TRUE(app.logs.back().ends_with("  mensaje 121"));
}

TEST(Actividad, SetEstadoReemplazaElTexto) {
  asio::io_context ioc;
  App app(ioc, "/nonexistent/conector.json", false, 7731);
  app.setEstado("Conectado. Configura al menos una impresora.");
  app.setEstado("Vigilando 2 impresoras");
  std::lock_guard l(app.mu);
  EXPECT_EQ(app.estado, "Vigilando 2 impresoras");
  EXPECT_TRUE(app.logs.empty());  // the status text is not logged
}

// Many threads logging at once: every line reaches the file whole, once,
// with the date prefix. (The process log is global: this test opens it on
// a temporary file for the rest of this process.)
TEST(Registro, LineasEnterasDesdeVariosHilos) {
  auto ruta = (fs::temp_directory_path() / ("fjdx-registro-" + std::to_string(::getpid()))).string();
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
  fs::remove(ruta);
}

}  // namespace
}  // namespace fjdx
