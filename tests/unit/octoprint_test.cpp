/*
 * Pins how OctoPrint's job and temperature JSON turn into an Estado. The first test calls
 * desdeOctoprint directly with a table of job answers. The others run the octoprint driver or
 * probar against a scripted HTTP server on the loopback address, which reads the fixture's strings
 * at each request, so a test sets the next answer by assigning them before it reads.
 */
#include <gtest/gtest.h>

#include "drivers/mensajes.hpp"
#include "drivers/probar.hpp"
#include "drivers/octoprint.hpp"
#include "http_guion.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;

// `extra` is parsed first and then extended, so a "state" or "progress" inside it would be
// overwritten. `completion` is a Json so that cases can pass a number, a numeric string or null.
Json trabajo(const char* estado, Json completion, Json quedan = nullptr, const char* extra = "{}") {
  Json j = Json::parse(extra);
  j["state"] = estado;
  j["progress"] = {{"completion", completion}, {"printTimeLeft", quedan}};
  return j;
}

TEST(DesdeOctoprint, Mapeo) {
  const char* conArchivo = R"({"job":{"file":{"name":"carpeta/pieza.gcode"}}})";
  const std::string sinConexion = "OctoPrint no está conectado a la impresora";
  // Fields left out of `esperado` keep their defaults, so a short entry also demands zero
  // temperatures and no message. Percentages keep one decimal (33.333 gives 33.3) and stay within
  // 0 to 100 (120 gives 100, -3 gives 0). Seconds left become minutes: 150 gives 3, 90.5 gives 2.
  // "Operational" is ambiguous, so `previo` settles it: at 40 % it means failed after "printing"
  // or "failed", but idle after "idle".
  struct Caso {
    Json job;
    const char* previo;
    Estado esperado;
  } casos[] = {
      {trabajo("Printing from SD", 33.333, 150, conArchivo), "", {"printing", 33.3, 3, "carpeta/pieza.gcode"}},
      {trabajo("Starting print from SD", 0), "", {"printing"}},
      {trabajo("Finishing", 99.99), "", {"printing", 100}},
      {trabajo("RESUMING", "12.34"), "", {"printing", 12.3}},
      {trabajo("Pausing", 50, 90.5), "", {"paused", 50, 2}},
      {trabajo("Paused", 50), "printing", {"paused", 50}},
      {trabajo("Offline after error", 20, nullptr, R"({"error":"SerialException"})"), "printing",
       {"failed", 20, 0, "", 0, 0, 0, 0, "SerialException"}},
      {trabajo("Error: Too many consecutive timeouts", 0), "", {"failed"}},
      {trabajo("Offline", 40), "printing", {"idle", 40, 0, "", 0, 0, 0, 0, sinConexion}},
      {trabajo("Closed", nullptr), "", {"idle", 0, 0, "", 0, 0, 0, 0, sinConexion}},
      {trabajo("Cancelling", 40), "", {"failed", 40}},
      {trabajo("Operational", 100, nullptr, conArchivo), "", {"finish", 100, 0, "carpeta/pieza.gcode"}},
      {trabajo("Operational", 99.95), "printing", {"finish", 100}},
      {trabajo("Operational", 120), "", {"finish", 100}},
      {trabajo("Operational", 40), "printing", {"failed", 40}},
      {trabajo("Operational", 40), "failed", {"failed", 40}},
      {trabajo("Operational", 40), "idle", {"idle", 40}},
      {trabajo("Operational", nullptr), "", {"idle"}},
      {trabajo("Operational", -3), "", {"idle", 0}},
      {Json::parse(R"({"state":5,"progress":"x","job":{"file":[]}})"), "", {"idle"}},
      {Json(), "", {"idle"}},
  };
  // The null Json stands for absent temperatures. The table rows have no names, so the job and
  // previo are printed to identify a failing one.
  for (const auto& c : casos)
    EXPECT_EQ(desdeOctoprint(c.job, Json(), c.previo), c.esperado) << c.job.dump() << " previo=" << c.previo;

  // Temperatures round to whole degrees and may arrive as numeric strings: 209.6 gives 210 and
  // "60.5" gives 61.
  const Json temps = Json::parse(R"({"temperature":{"tool0":{"actual":209.6},"bed":{"actual":"60.5"}}})");
  Estado e = desdeOctoprint(trabajo("Operational", 0), temps, "");
  EXPECT_EQ(e.TBoq, 210);
  EXPECT_EQ(e.TCama, 61);
  // A tool0 that is a bare number instead of an object must read as 0, not throw.
  e = desdeOctoprint(trabajo("Operational", 0), Json::parse(R"({"temperature":{"tool0":7}})"), "");
  EXPECT_EQ(e.TBoq, 0);
}

// An OctoPrint that wants the key "k": the job answer is `job` (a whole HTTP
// answer), the printer answer `impresora`.
struct OctoFalso : ::testing::Test {
  asio::io_context ioc;
  Ctx raiz = Contexto::raiz(ioc);
  std::string job;
  std::string impresora = prueba::respuestaHTTP(
      200, R"({"temperature":{"tool0":{"actual":200.4,"target":200},"bed":{"actual":55.5}}})");
  // The handler captures `this`, so the server is declared after the strings and the io_context it
  // uses and is destroyed before them. The key is checked before the path, and an unexpected path
  // gets a 404.
  std::shared_ptr<prueba::HttpGuion> srv = prueba::HttpGuion::iniciar(ioc, [this](const prueba::PeticionVista& p) {
    if (p.cabecera("X-Api-Key") != "k") return prueba::respuestaHTTP(403, R"({"error":"Forbidden"})");
    if (p.ruta == "/api/job") return job;
    if (p.ruta == "/api/printer?exclude=sd,state") return impresora;
    return prueba::respuestaHTTP(404, "{}");
  });
  ImpCfg cfg{.ID = "1", .Tipo = "octoprint", .IP = "127.0.0.1", .APIKey = "k"};
  // The port is known only once the server has started, so drivers must be built from cfg in the
  // test body.
  void SetUp() override { cfg.Puerto = srv->puerto(); }
  void responderJob(const Json& j) { job = prueba::respuestaHTTP(200, j.dump()); }
};

TEST_F(OctoFalso, PideTrabajoYTemperaturasConSuClave) {
  responderJob(trabajo("Printing", 25, 600, R"({"job":{"file":{"name":"a.gcode"}}})"));
  octoprint d(cfg);
  auto r = prueba::correr(ioc, d.leer(raiz));
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  EXPECT_EQ(*r, (Estado{"printing", 25, 10, "a.gcode", 0, 0, 200, 56, ""}));
  // Exactly two requests, the job first.
  ASSERT_EQ(srv->peticiones.size(), 2u);
  EXPECT_EQ(srv->peticiones[0].ruta, "/api/job");
  EXPECT_EQ(srv->peticiones[1].ruta, "/api/printer?exclude=sd,state");

  // The temperatures are extra: their failure leaves them at 0.
  impresora = prueba::respuestaHTTP(409, R"({"error":"Printer is not operational"})");
  r = prueba::correr(ioc, d.leer(raiz));
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  EXPECT_EQ(*r, (Estado{"printing", 25, 10, "a.gcode"}));
}

// previo carries over successful reads only: a failed job request between
// two reads does not reset it.
TEST_F(OctoFalso, PrevioRecuerdaElEstadoAnterior) {
  // One driver serves every step, because the remembered state lives in it.
  octoprint d(cfg);
  // `estado` holds the expected state, or the error text when the read fails. "Printing" makes the
  // later "Operational" at 40 % a failure, even across the 502; "Closed" then sets the memory to
  // idle, so the same answer ends as idle.
  struct Paso { std::string job; std::string estado; } pasos[] = {
      {prueba::respuestaHTTP(200, trabajo("Operational", 40).dump()), "idle"},  // a fresh driver: no verdict yet
      {prueba::respuestaHTTP(200, trabajo("Printing", 40).dump()), "printing"},
      {prueba::respuestaHTTP(502, "{}"), "HTTP 502"},
      {prueba::respuestaHTTP(200, trabajo("Operational", 40).dump()), "failed"},
      {prueba::respuestaHTTP(200, trabajo("Operational", 40).dump()), "failed"},
      {prueba::respuestaHTTP(200, trabajo("Closed", 40).dump()), "idle"},
      {prueba::respuestaHTTP(200, trabajo("Operational", 40).dump()), "idle"},
  };
  for (const auto& p : pasos) {
    job = p.job;
    auto r = prueba::correr(ioc, d.leer(raiz));
    EXPECT_EQ(r ? r->Estado : r.error().texto(), p.estado) << p.job;
  }
}

// An empty key fails before any request is sent. A wrong one reaches the server, whose 403 probar
// turns into a message for the user, repeated in the offline state.
TEST_F(OctoFalso, ClaveAusenteORechazada) {
  cfg.APIKey = "";
  octoprint sin(cfg);
  auto r = prueba::correr(ioc, sin.leer(raiz));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().texto(), "falta la clave API de OctoPrint (Ajustes › Application Keys o API)");
  EXPECT_TRUE(srv->peticiones.empty());

  cfg.APIKey = "mala";
  auto p = prueba::correr(ioc, probar(raiz, cfg, 1s));
  EXPECT_EQ(p.err.texto(), "La impresora no acepta la contraseña, el código o la clave API. Revísalos.");
  EXPECT_EQ(p.estado, offline(p.err.texto()));
}

// A printer detached from OctoPrint is not an error of the probe: err stays ok and the explanation
// travels inside the Estado, along with the temperatures.
TEST_F(OctoFalso, ProbarConstruyeElDriverYDevuelveElEstado) {
  responderJob(trabajo("Offline", nullptr));
  auto p = prueba::correr(ioc, probar(raiz, cfg, 15s));
  ASSERT_TRUE(p.err.ok()) << p.err.texto();
  EXPECT_EQ(p.estado, (Estado{"idle", 0, 0, "", 0, 0, 200, 56, "OctoPrint no está conectado a la impresora"}));
}

}  // namespace
}  // namespace fjdx
