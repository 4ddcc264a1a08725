/*
 * Checks the Klipper mapping on hand-built status objects, then the driver and probar against a
 * loopback peer that returns one stored answer. A test stores that answer with responder(), or
 * sets silencio, before it reads, because the peer sends whatever it holds when the request comes
 * in. Requests are kept as raw head text, so the checks on them are plain string searches.
 */
#include <gtest/gtest.h>

#include "drivers/mensajes.hpp"
#include "drivers/probar.hpp"
#include "drivers/klipper.hpp"
#include "http_falso.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;

// ps is raw JSON so that a row can make print_stats something other than an object. The
// temperatures are fixed, which is why the rows below end in 215 and 60: 215.46 rounds down, and
// "59.5" is read from text and rounds up.
Json estadoKlipper(const char* ps, double progreso, double sd = 0) {
  Json s = Json::parse(R"({"extruder":{"temperature":215.46},"heater_bed":{"temperature":"59.5"}})");
  s["print_stats"] = Json::parse(ps);
  s["display_status"] = {{"progress", progreso}};
  s["virtual_sdcard"] = {{"progress", sd}};
  return s;
}

// Time left comes from the time spent: 3600 s at 0.5 leaves 3600 × 0.5 / 0.5 = 3600 s, or 60
// minutes. At 30 s and 0.005 the same sum would give 5970 s, but 0 is expected, as it is for a
// paused job.
TEST(DesdeKlipper, Mapeo) {
  struct Caso {
    const char* print_stats;
    // p goes to display_status and sd to virtual_sdcard, which counts when the first is 0: 0 and
    // 0.25 give 25. Here 1.7 is held at 100, not taken as a percentage.
    double p, sd;
    Estado esperado;
  } casos[] = {
      {R"({"state":"printing","print_duration":3600,"filename":"subdir/part.gcode","info":{"current_layer":12.7,"total_layer":"80"}})",
       0.5, 0, {"printing", 50, 60, "part.gcode", 12, 80, 215, 60, ""}},
      {R"({"state":"printing","print_duration":30})", 0.005, 0, {"printing", 0.5, 0, "", 0, 0, 215, 60, ""}},
      {R"({"state":"printing"})", 0.45678, 0, {"printing", 45.7, 0, "", 0, 0, 215, 60, ""}},
      {R"({"state":"printing"})", 0, 0.25, {"printing", 25, 0, "", 0, 0, 215, 60, ""}},
      {R"({"state":"complete","print_duration":3600})", 0.98, 0, {"finish", 100, 0, "", 0, 0, 215, 60, ""}},
      {R"({"state":"paused","print_duration":3600})", 0.5, 0, {"paused", 50, 0, "", 0, 0, 215, 60, ""}},
      {R"({"state":"error","message":"Move out of range"})", 0.3, 0, {"failed", 30, 0, "", 0, 0, 215, 60, "Move out of range"}},
      {R"({"state":"cancelled","message":"x"})", 0.3, 0, {"failed", 30, 0, "", 0, 0, 215, 60, ""}},
      {R"({"state":"startup"})", 0, 0, {"idle", 0, 0, "", 0, 0, 215, 60, ""}},
      {R"({"state":"standby","info":5})", 1.7, 0, {"idle", 100, 0, "", 0, 0, 215, 60, ""}},
      {R"("no es un objeto")", 0, 0, {"idle", 0, 0, "", 0, 0, 215, 60, ""}},
  };
  for (const auto& c : casos)
    EXPECT_EQ(desdeKlipper(estadoKlipper(c.print_stats, c.p, c.sd)), c.esperado) << c.print_stats;
  // Nothing at all still maps.
  EXPECT_EQ(desdeKlipper(Json()), (Estado{.Estado = "idle"}));
}

struct KlipperFalso : ::testing::Test {
  asio::io_context ioc;
  Ctx raiz = Contexto::raiz(ioc);
  std::shared_ptr<prueba::HttpFalso> moonraker = prueba::HttpFalso::iniciar(ioc);
  ImpCfg cfg{.ID = "1", .Tipo = "klipper", .IP = "127.0.0.1"};
  // Without this the driver would not reach the peer, whose port the system chose.
  void SetUp() override { cfg.Puerto = moonraker->puerto(); }
  Res<Estado> leer() {
    klipper k(cfg);
    return prueba::correr(ioc, k.leer(raiz));
  }
};

TEST_F(KlipperFalso, PideLosCincoObjetosConSuClave) {
  // Three of the five objects asked for are absent, and the read must still succeed.
  moonraker->responder(R"({"result":{"status":{"print_stats":{"state":"printing"},"display_status":{"progress":0.5}},"eventtime":1}})");
  auto r = leer();
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  EXPECT_EQ(r->Estado, "printing");
  EXPECT_EQ(r->Pct, 50);
  ASSERT_EQ(moonraker->peticiones.size(), 1u);
  const std::string& p = moonraker->peticiones[0];
  // rfind from position 0 can match only at the start, so this pins the whole request line, with
  // the objects in this order.
  EXPECT_EQ(p.rfind("GET /printer/objects/query?print_stats&display_status&virtual_sdcard&extruder&heater_bed HTTP/1.1\r\n", 0), 0u) << p;
  EXPECT_EQ(p.find("X-Api-Key"), std::string::npos);  // no key, no header at all

  cfg.APIKey = "secreta";
  (void)leer();
  ASSERT_EQ(moonraker->peticiones.size(), 2u);
  EXPECT_NE(moonraker->peticiones[1].find("X-Api-Key: secreta\r\n"), std::string::npos);
}

TEST_F(KlipperFalso, RespuestasMalas) {
  // An empty body counts as an empty answer, not as bad JSON, and a 401 is reported by its status
  // even though its body parses.
  struct Caso { std::string cuerpo; int estado; std::string error; } casos[] = {
      {R"({"result":{}})", 200, "respuesta de Moonraker vacía"},
      {R"({"result":{"status":null}})", 200, "respuesta de Moonraker vacía"},
      {"", 200, "respuesta de Moonraker vacía"},
      {R"({"error":"unauthorized"})", 401, "HTTP 401"},
      {R"({"result":5})", 200, "respuesta de Moonraker inesperada: \"result\" no es un objeto"},
      {R"([1,2])", 200, "respuesta de Moonraker inesperada: \"respuesta\" no es un objeto"},
  };
  for (const auto& c : casos) {
    moonraker->responder(c.cuerpo, c.estado);
    auto r = leer();
    ASSERT_FALSE(r.has_value()) << c.cuerpo;
    EXPECT_EQ(r.error().texto(), c.error);
  }
  moonraker->responder("<html>no</html>");
  auto r = leer();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().texto().find("JSON"), std::string::npos) << r.error().texto();
}

TEST_F(KlipperFalso, ProbarDevuelveElPrimerEstadoSinEsperar) {
  moonraker->responder(R"({"result":{"status":{"print_stats":{"state":"standby"}}}})");
  auto antes = std::chrono::steady_clock::now();
  auto r = prueba::correr(ioc, probar(raiz, cfg, 15s));
  EXPECT_TRUE(r.err.ok()) << r.err.texto();
  EXPECT_EQ(r.estado.Estado, "idle");
  // The limit given is 15 s, so ending under 10 s shows that probar stopped at the first state.
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 10s);
}

TEST_F(KlipperFalso, ProbarPuertoCerradoDaElMensajeDelPuerto) {
  // Must live until probar returns, since it keeps the port refusing connections.
  prueba::PuertoCerrado cerrado(ioc);
  cfg.Puerto = cerrado.puerto();
  auto r = prueba::correr(ioc, probar(raiz, cfg, 1s));
  const char* msg = "La impresora responde pero no en ese puerto. ¿Es el tipo correcto?";
  EXPECT_EQ(r.err.texto(), msg);
  EXPECT_EQ(r.estado, offline(msg));
}

TEST_F(KlipperFalso, ProbarImpresoraMudaDaElMensajeDeQuinceSegundos) {
  moonraker->silencio = true;
  // The peer reads the request and stays quiet for 30 s, so the 500 ms limit ends the wait. The
  // message says 15 seconds whatever limit is passed, and the state stays at its default because
  // none ever came.
  auto r = prueba::correr(ioc, probar(raiz, cfg, 500ms));
  EXPECT_EQ(r.err.texto(), "La impresora no ha contestado en 15 segundos. Revisa la IP y que esté encendida.");
  EXPECT_EQ(r.estado, Estado{});
}

TEST(Probar, AjustesInvalidosSeDevuelvenAlMomento) {
  asio::io_context ioc;
  // With no IP there is nothing to connect to, so no peer is needed.
  auto r = prueba::correr(ioc, probar(Contexto::raiz(ioc), ImpCfg{.Tipo = "klipper"}));
  EXPECT_EQ(r.err.texto(), "falta la IP de la impresora");
}

}  // namespace
}  // namespace fjdx
