/*
 * Turns Flashforge answers into an Estado, first by calling desdeFlashforge on literal JSON, then
 * by letting the driver send its request to a scripted peer on loopback. Peer and driver share one
 * io_context, so a finished leer() has already left its request in srv->peticiones. The peer looks
 * up respuesta when a request arrives, and leer() builds a new driver from cfg, so a test changes
 * either of them before the read it should affect.
 */
#include <gtest/gtest.h>

#include "drivers/mensajes.hpp"
#include "drivers/probar.hpp"
#include "drivers/flashforge.hpp"
#include "http_guion.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;

// Expected values run in the order state, percent, minutes left, file, layer, total layers,
// nozzle, bed and error text; those left out keep their defaults and are compared too. In the
// first row 3600 s gives 60 minutes, layer 12.9 is cut to 12, the text "200" is read as a number,
// and 219.5 degrees rounds to 220.
TEST(DesdeFlashforge, Mapeo) {
  // Progress up to 1 is a fraction and above 1 already a percentage: 1 gives 100 but 1.5 stays
  // 1.5. The result keeps one decimal and is held within 0 and 100. A completed job shows 100 and
  // no time left whatever the printer sent, and errorCode is kept for an error but dropped for a
  // cancel.
  struct Caso { const char* detail; Estado esperado; } casos[] = {
      {R"({"status":"printing","printProgress":0.5,"estimatedTime":3600,"printFileName":"/data/user/caja.gx",
           "printLayer":12.9,"targetPrintLayer":"200","rightTemp":219.5,"platTemp":55.4})",
       {"printing", 50, 60, "caja.gx", 12, 200, 220, 55, ""}},
      {R"({"status":"HEATING","printProgress":1})", {"printing", 100}},
      {R"({"status":"printing","printProgress":1.5})", {"printing", 1.5}},
      {R"({"status":"printing","printProgress":42})", {"printing", 42}},
      {R"({"status":"printing","printProgress":0.45678})", {"printing", 45.7}},
      {R"({"status":"printing","printProgress":250})", {"printing", 100}},
      {R"({"status":"Pausing","printProgress":-0.2})", {"paused", 0}},
      {R"({"status":"PAUSED"})", {"paused"}},
      {R"({"status":"pause","printProgress":0.3})", {"paused", 30}},  // several firmware versions
      {R"({"status":"Pause"})", {"paused"}},
      {R"({"status":"completed","printProgress":0.97,"estimatedTime":300})", {"finish", 100, 0}},
      {R"({"status":"error","errorCode":"E0012"})", {"failed", 0, 0, "", 0, 0, 0, 0, "E0012"}},
      {R"({"status":"ERROR","errorCode":12})", {"failed", 0, 0, "", 0, 0, 0, 0, "12"}},
      {R"({"status":"error"})", {"failed"}},
      {R"({"status":"cancel","errorCode":"E0012"})", {"failed"}},
      {R"({"status":"ready","estimatedTime":150})", {"idle", 0, 3}},
      {R"({"status":7,"printLayer":"x","printFileName":"C:\\gx\\a.gx"})", {"idle", 0, 0, "a.gx"}},
      {R"("no es un objeto")", {"idle"}},
      {"null", {"idle"}},
  };
  for (const auto& c : casos) EXPECT_EQ(desdeFlashforge(Json::parse(c.detail)), c.esperado) << c.detail;
}

// A Flashforge in LAN mode: answers `respuesta` to POST /detail.
struct FlashforgeFalsa : ::testing::Test {
  // Comes first because raiz and srv are built from it; members are destroyed in reverse order, so
  // it outlives them.
  asio::io_context ioc;
  Ctx raiz = Contexto::raiz(ioc);
  std::string respuesta = prueba::respuestaHTTP(
      200, R"({"code":0,"message":"Success","detail":{"status":"printing","printProgress":0.25,"platTemp":60}})");
  // Captures this rather than the text, so a later change to respuesta reaches the next request.
  std::shared_ptr<prueba::HttpGuion> srv =
      prueba::HttpGuion::iniciar(ioc, [this](const prueba::PeticionVista&) { return respuesta; });
  ImpCfg cfg{.ID = "1", .Tipo = "flashforge", .IP = "127.0.0.1", .Serie = "SNMOMC9900001", .Codigo = "1a2b3c"};
  // The system picks the peer's port, so it is known only once the peer exists.
  void SetUp() override { cfg.Puerto = srv->puerto(); }
  Res<Estado> leer() {
    flashforge d(cfg);
    return prueba::correr(ioc, d.leer(raiz));
  }
};

TEST_F(FlashforgeFalsa, EnviaSerieYCodigoAlDetalle) {
  auto r = leer();
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  EXPECT_EQ(*r, (Estado{"printing", 25, 0, "", 0, 0, 0, 60, ""}));
  ASSERT_EQ(srv->peticiones.size(), 1u);
  const auto& p = srv->peticiones[0];
  EXPECT_EQ(p.metodo, "POST");
  EXPECT_EQ(p.ruta, "/detail");
  EXPECT_EQ(p.cabecera("Content-Type"), "application/json");
  // Compared as exact text, so key order and the lack of spaces count as well.
  EXPECT_EQ(p.cuerpo, R"({"checkCode":"1a2b3c","serialNumber":"SNMOMC9900001"})");

  cfg.Codigo = "a\"b\\";  // quoted as JSON, not pasted
  (void)leer();
  EXPECT_EQ(srv->peticiones.at(1).cuerpo, R"({"checkCode":"a\"b\\","serialNumber":"SNMOMC9900001"})");
}

TEST_F(FlashforgeFalsa, RespuestasDeLaImpresora) {
  // resultado holds the expected state when the read succeeds and the error text when it fails. A
  // missing "code" passes as success, while "2" as text is still a failure.
  struct Caso { std::string respuesta; std::string resultado; } casos[] = {
      {prueba::respuestaHTTP(200, R"({"code":1,"message":"check code error"})"),
       "la impresora dice: check code error (revisa el número de serie y el código)"},
      {prueba::respuestaHTTP(200, R"({"code":"2","message":null})"),
       "la impresora dice:  (revisa el número de serie y el código)"},
      // Only "code" decides, whatever the HTTP status.
      {prueba::respuestaHTTP(500, R"({"code":0,"detail":{"status":"completed"}})"), "finish"},
      {prueba::respuestaHTTP(400, R"({"code":1,"message":"bad"})"), "la impresora dice: bad (revisa el número de serie y el código)"},
      {prueba::respuestaHTTP(200, R"({"code":0} basura)"), "idle"},  // only the first value is read
      // Some firmware puts the status at the top level instead of under "detail".
      {prueba::respuestaHTTP(200, R"({"code":0,"message":"Success","status":"pause","printProgress":0.5})"), "paused"},
      {prueba::respuestaHTTP(200, R"({"code":0,"status":"printing","detail":null})"), "printing"},
      {prueba::respuestaHTTP(200, R"({"code":0,"status":"printing","detail":{"status":"completed"}})"), "finish"},
      {prueba::respuestaHTTP(200, R"({"detail":5})"), "idle"},
      {prueba::respuestaHTTP(200, "[1]"), "respuesta de la impresora inesperada: no es un objeto JSON"},
  };
  for (const auto& c : casos) {
    respuesta = c.respuesta;
    auto r = leer();
    EXPECT_EQ(r ? r->Estado : r.error().texto(), c.resultado) << c.respuesta;
  }
  // Neither body parses. The 404 is reported as a JSON problem too, not by its status.
  for (std::string malo : {prueba::respuestaHTTP(200, ""), prueba::respuestaHTTP(404, "<html>404</html>", {}, "text/html")}) {
    respuesta = malo;
    auto r = leer();
    ASSERT_FALSE(r.has_value()) << malo;
    EXPECT_NE(r.error().texto().find("JSON"), std::string::npos) << r.error().texto();
  }
}

TEST_F(FlashforgeFalsa, SinSerieOCodigoNoPregunta) {
  const char* falta = "faltan el número de serie y el código de comprobación (pantalla › Ajustes › Red, «Modo solo LAN»)";
  for (auto [serie, codigo] : {std::pair{"SN", ""}, std::pair{"", "123"}}) {
    cfg.Serie = serie;
    cfg.Codigo = codigo;
    auto r = leer();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().texto(), falta);
  }
  EXPECT_TRUE(srv->peticiones.empty());
  // cfg still has the loop's last pair, an empty serial with code "123", and probar hands on the
  // driver's message unchanged.
  auto p = prueba::correr(ioc, probar(raiz, cfg, 1s));
  EXPECT_EQ(p.err.texto(), falta);
}

TEST_F(FlashforgeFalsa, ProbarConstruyeElDriverYDevuelveElEstado) {
  // Unlike leer(), which names the class, this goes through cfg.Tipo to find the driver.
  auto p = prueba::correr(ioc, probar(raiz, cfg, 15s));
  ASSERT_TRUE(p.err.ok()) << p.err.texto();
  EXPECT_EQ(p.estado.Estado, "printing");
}

}  // namespace
}  // namespace fjdx
