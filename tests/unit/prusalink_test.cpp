/*
 * Tests the PrusaLink driver in two layers. desdePrusa is first checked alone, turning status and
 * job JSON into an Estado. The driver then runs against PrusaFalsa, a scripted HTTP peer that
 * answers according to the path and the kind of credentials received. Tests change the peer's
 * members between reads to alter its next answers, and look at the requests it recorded to check
 * the order of authentication steps.
 */
#include <gtest/gtest.h>

#include "drivers/mensajes.hpp"
#include "drivers/probar.hpp"
#include "drivers/prusalink.hpp"
#include "http_guion.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;

TEST(DesdePrusa, Mapeo) {
  // display_name is preferred; the short name is used only when display_name is empty, as in
  // soloNombre.
  const Json job = Json::parse(R"({"file":{"display_name":"Caja bonita.gcode","name":"CAJABO~1.GCO"}})");
  const Json soloNombre = Json::parse(R"({"file":{"display_name":"","name":"CAJABO~1.GCO"}})");
  // Remaining seconds become minutes rounded to the nearest: 90 gives 2, 150 gives 3, 89 gives 1.
  // Temperatures round too (214.6 to 215), and numbers may come as text ("59.5" gives 60) or as
  // true, which counts as 1. Progress is held to 0..100, and FINISHED reports 100 even when the
  // printer says 97. The file name is dropped for failed and idle, and a status of the wrong shape
  // reads as idle.
  struct Caso {
    const char* status;
    Json job;
    Estado esperado;
  } casos[] = {
      {R"({"printer":{"state":"PRINTING","temp_nozzle":214.6,"temp_bed":"59.5"},"job":{"progress":37.5,"time_remaining":90}})",
       job, {"printing", 37.5, 2, "Caja bonita.gcode", 0, 0, 215, 60, ""}},
      {R"({"printer":{"state":"Printing"},"job":{"progress":"33.333","time_remaining":150}})",
       soloNombre, {"printing", 33.333, 3, "CAJABO~1.GCO", 0, 0, 0, 0, ""}},
      {R"({"printer":{"state":"PAUSED"},"job":{"progress":150}})", Json(), {"paused", 100, 0, "", 0, 0, 0, 0, ""}},
      {R"({"printer":{"state":"ATTENTION"},"job":{"progress":-5,"time_remaining":89}})", job,
       {"paused", 0, 1, "Caja bonita.gcode", 0, 0, 0, 0, ""}},
      {R"({"printer":{"state":"FINISHED"},"job":{"progress":97}})", job, {"finish", 100, 0, "Caja bonita.gcode", 0, 0, 0, 0, ""}},
      {R"({"printer":{"state":"STOPPED"},"job":{"progress":40}})", job, {"failed", 40, 0, "", 0, 0, 0, 0, ""}},
      {R"({"printer":{"state":"ERROR"}})", job, {"failed", 0, 0, "", 0, 0, 0, 0, ""}},
      {R"({"printer":{"state":"BUSY","temp_nozzle":true}})", job, {"idle", 0, 0, "", 0, 0, 1, 0, ""}},
      {R"({"printer":{"state":"IDLE"},"job":[1]})", job, {"idle", 0, 0, "", 0, 0, 0, 0, ""}},
      {R"({"printer":"PRINTING"})", job, {"idle", 0, 0, "", 0, 0, 0, 0, ""}},
      {R"([1,2])", job, {"idle", 0, 0, "", 0, 0, 0, 0, ""}},
  };
  for (const auto& c : casos) EXPECT_EQ(desdePrusa(Json::parse(c.status), c.job), c.esperado) << c.status;
  // A job answer of the wrong shape only loses the file name.
  EXPECT_EQ(desdePrusa(Json::parse(R"({"printer":{"state":"PRINTING"}})"), Json::parse(R"({"file":"x"})")).Archivo, "");
}

// A PrusaLink that wants Digest (realm "Printer API", qop auth) or the API
// key "k"; it checks neither hash nor key value, only which one came, and
// answers `estado` on the status path and `trabajo` on the job path.
struct PrusaFalsa : ::testing::Test {
  // Declared first so that it is destroyed last: raiz and srv are built on it.
  asio::io_context ioc;
  Ctx raiz = Contexto::raiz(ioc);
  std::string estado = "IDLE";
  std::string trabajo = prueba::respuestaHTTP(200, R"({"file":{"display_name":"pieza.bgcode"}})");
  bool rechazar = false;  // every request refused, as with a wrong password
  // The handler reads estado, trabajo and rechazar through this on each request, so a test that
  // changes them affects the next answer without restarting the peer.
  std::shared_ptr<prueba::HttpGuion> srv = prueba::HttpGuion::iniciar(ioc, [this](const prueba::PeticionVista& p) {
    // A refused key gets 403, while a refused or missing Digest gets 401 with the challenge. The
    // nonce is the same each time, which lets a client keep using it and just raise its nc
    // counter.
    const bool conClave = !p.cabecera("X-Api-Key").empty();
    if (rechazar && conClave) return prueba::respuestaHTTP(403, "{}");
    if (rechazar || (!conClave && p.cabecera("Authorization").empty()))
      return prueba::respuestaHTTP(401, "", {R"(WWW-Authenticate: Digest realm="Printer API", nonce="abc", qop="auth")"});
    if (p.ruta == "/api/v1/job") return trabajo;
    return prueba::respuestaHTTP(200, R"({"printer":{"state":")" + estado + R"(","temp_nozzle":24},"job":{"progress":10}})");
  });
  ImpCfg cfg{.ID = "1", .Tipo = "prusalink", .IP = "127.0.0.1"};
  // The peer's port is known only once it is listening, so it is copied into cfg here and not
  // written in the initializer above.
  void SetUp() override { cfg.Puerto = srv->puerto(); }

  // Sums up request i in one comparable string: the path, then the key or the Digest counter if
  // present. "nc=" plus its eight hex digits makes the 11 characters taken. A user other than
  // maker is marked, so the default user name leaves no mark. An index past the recorded requests
  // throws.
  std::string vista(std::size_t i) {
    const auto& p = srv->peticiones.at(i);
    std::string a = p.cabecera("Authorization"), k = p.cabecera("X-Api-Key");
    std::string v = p.ruta;
    if (!k.empty()) v += " key=" + k;
    if (auto n = a.find("nc="); n != std::string::npos) v += " " + a.substr(n, 11);
    if (!a.empty() && a.find(R"(username="maker")") == std::string::npos) v += " otro usuario";
    return v;
  }
};

// One driver object is kept for the three reads because the nonce and its counter live between
// them. Only the first read pays for a 401; the later ones send credentials at once. The third
// makes two requests, status and job, and both count, which takes nc from 3 to 4.
TEST_F(PrusaFalsa, DigestPagaUn401AlEmpezarYLuegoCuentaNonces) {
  prusalink d(cfg);
  auto r = prueba::correr(ioc, d.leer(raiz));
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  EXPECT_EQ(r->Estado, "idle");
  EXPECT_EQ(r->TBoq, 24);
  r = prueba::correr(ioc, d.leer(raiz));
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  estado = "PRINTING";  // now the job is asked for too
  r = prueba::correr(ioc, d.leer(raiz));
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  EXPECT_EQ(*r, (Estado{"printing", 10, 0, "pieza.bgcode", 0, 0, 24, 0, ""}));

  std::vector<std::string> vistas;
  for (std::size_t i = 0; i < srv->peticiones.size(); ++i) vistas.push_back(vista(i));
  EXPECT_EQ(vistas, (std::vector<std::string>{"/api/v1/status", "/api/v1/status nc=00000001",
                                              "/api/v1/status nc=00000002", "/api/v1/status nc=00000003",
                                              "/api/v1/job nc=00000004"}));
}

TEST_F(PrusaFalsa, EleccionEntreDigestYClaveAPI) {
  // The API key is used only when there is no password: with both set, the third row goes through
  // Digest. An empty user name becomes maker.
  struct Caso { std::string apikey, clave, usuario; std::vector<std::string> esperado; } casos[] = {
      {"", "", "", {"/api/v1/status", "/api/v1/status nc=00000001"}},
      {"k", "", "", {"/api/v1/status key=k"}},
      {"k", "c", "", {"/api/v1/status", "/api/v1/status nc=00000001"}},
      {"", "c", "pepe", {"/api/v1/status", "/api/v1/status nc=00000001 otro usuario"}},
  };
  for (const auto& c : casos) {
    // The record is emptied so that vista(0) is this row's first request, and a new driver is made
    // below so that no nonce carries over from the previous row.
    srv->peticiones.clear();
    cfg.APIKey = c.apikey;
    cfg.Clave = c.clave;
    cfg.Usuario = c.usuario;
    prusalink d(cfg);
    auto r = prueba::correr(ioc, d.leer(raiz));
    ASSERT_TRUE(r.has_value()) << r.error().texto();
    std::vector<std::string> vistas;
    for (std::size_t i = 0; i < srv->peticiones.size(); ++i) vistas.push_back(vista(i));
    EXPECT_EQ(vistas, c.esperado) << "apikey=" << c.apikey << " clave=" << c.clave;
    // dg exists exactly when Digest was chosen: no key at all, or a password that takes precedence
    // over it.
    EXPECT_EQ(d.dg != nullptr, c.apikey.empty() || !c.clave.empty());
  }
}

TEST_F(PrusaFalsa, ElTrabajoFalladoOVacioSoloDejaSinArchivo) {
  estado = "FINISHED";
  // An empty 204, a server error and a body that is not JSON must all leave the status reading
  // valid. Only Archivo is lost; progress still becomes 100 because the state is FINISHED.
  for (std::string t : {prueba::respuestaHTTP(204, ""), prueba::respuestaHTTP(500, "{}"),
                        prueba::respuestaHTTP(200, "no es json")}) {
    trabajo = t;
    prusalink d(cfg);
    auto r = prueba::correr(ioc, d.leer(raiz));
    ASSERT_TRUE(r.has_value()) << t << r.error().texto();
    EXPECT_EQ(*r, (Estado{"finish", 100, 0, "", 0, 0, 24, 0, ""})) << t;
  }
}

TEST_F(PrusaFalsa, CredencialesRechazadas) {
  // With Digest the driver answers the first 401 once, and a second 401 is final. Without that
  // stop, a wrong password would loop.
  rechazar = true;
  prusalink d(cfg);
  auto r = prueba::correr(ioc, d.leer(raiz));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().texto(), "HTTP 401");
  EXPECT_EQ(srv->peticiones.size(), 2u);  // without and with credentials, no more

  // The key goes out with the first request, so its refusal arrives as a 403 and not as a
  // challenge.
  cfg.APIKey = "k";
  prusalink conClave(cfg);
  r = prueba::correr(ioc, conClave.leer(raiz));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().texto(), "HTTP 403");

  // cfg still holds the key, so this is the 403 case; probar replaces the bare HTTP code with a
  // sentence the user can act on.
  auto p = prueba::correr(ioc, probar(raiz, cfg, 1s));
  EXPECT_EQ(p.err.texto(), "La impresora no acepta la contraseña, el código o la clave API. Revísalos.");
}

TEST_F(PrusaFalsa, ProbarConstruyeElDriverYDevuelveElEstado) {
  // A paused printer still has a job, so its file name must come back through probar as well.
  estado = "PAUSED";
  auto p = prueba::correr(ioc, probar(raiz, cfg, 15s));
  ASSERT_TRUE(p.err.ok()) << p.err.texto();
  EXPECT_EQ(p.estado, (Estado{"paused", 10, 0, "pieza.bgcode", 0, 0, 24, 0, ""}));
}

}  // namespace
}  // namespace fjdx
