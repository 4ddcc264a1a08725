// The Creality driver: its mapping through a table, and whole sessions
// against the hand-written WebSocket peer of ws_falso.hpp.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <regex>

#include "comun/tiempo.hpp"
#include "drivers/mensajes.hpp"
#include "drivers/probar.hpp"
#include "drivers/creality.hpp"
#include "util.hpp"
#include "ws_falso.hpp"

namespace fjdx {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using prueba::tuplaWS;
using tcp = asio::ip::tcp;

// Written out in full because the silence test compares against it twice: as the signal to cancel
// the session and as the error of the final report. The driver's text has to match it byte for
// byte, or that cancel never happens.
const char* kLejos = "No llego a la impresora. ¿Está encendida y en la misma red que este equipo? Revisa la IP.";

// Numbers may come as JSON numbers or as strings. Temperatures round (214.5 gives 215, 59.4 gives
// 59), while layers and state codes are cut (80.9 gives 80, and 4.8 counts as 4, "failed", where
// rounding would give 5, "paused"). Seconds left become rounded minutes: 90 gives 2, 89 gives 1.
// State 2 forces progress 100 and no time left, even though the row sends 97 and 300.
TEST(DesdeCreality, Mapeo) {
  struct Caso {
    const char* raw;
    // Positional fields: state, percent, minutes left, file name without its folders, layer, total
    // layers, nozzle, bed, error text.
    Estado esperado;
  } casos[] = {
      {R"({"state":1,"printProgress":42.5,"printLeftTime":90,"printFileName":"/usr/data/printer_data/gcodes/pieza.gcode",
           "nozzleTemp":"214.5","bedTemp0":59.4,"layer":"12","TotalLayer":80.9,"err":{"errcode":0}})",
       {"printing", 42.5, 2, "pieza.gcode", 12, 80, 215, 59, ""}},
      {R"({"state":2,"printProgress":97,"printLeftTime":300})", {"finish", 100, 0, "", 0, 0, 0, 0, ""}},
      {R"({"state":3})", {"failed", 0, 0, "", 0, 0, 0, 0, ""}},
      {R"({"state":4.8,"printLeftTime":89})", {"failed", 0, 1, "", 0, 0, 0, 0, ""}},
      // Firmware that reports a negative time left: none is left.
      {R"({"state":1,"printProgress":99,"printLeftTime":-95})", {"printing", 99, 0, "", 0, 0, 0, 0, ""}},
      {R"({"state":"5"})", {"paused", 0, 0, "", 0, 0, 0, 0, ""}},
      {R"({"state":0,"printProgress":130})", {"idle", 100, 0, "", 0, 0, 0, 0, ""}},
      {R"({"state":7})", {"idle", 0, 0, "", 0, 0, 0, 0, ""}},
      // Without "state", the machine's own state 1 with a job part-way says printing…
      {R"({"deviceState":1,"printProgress":42})", {"printing", 42, 0, "", 0, 0, 0, 0, ""}},
      // … but not at either end of the job, nor with another machine state.
      {R"({"deviceState":1,"printProgress":0})", {"idle", 0, 0, "", 0, 0, 0, 0, ""}},
      {R"({"deviceState":1,"printProgress":100})", {"idle", 100, 0, "", 0, 0, 0, 0, ""}},
      {R"({"deviceState":2,"printProgress":42})", {"idle", 42, 0, "", 0, 0, 0, 0, ""}},
      {R"({"state":5,"deviceState":1,"printProgress":42})", {"paused", 42, 0, "", 0, 0, 0, 0, ""}},
      {R"({"err":{"errcode":2051}})", {"idle", 0, 0, "", 0, 0, 0, 0, "Error de la impresora 2051"}},
      {R"({"err":{"errcode":"2051"}})", {"idle", 0, 0, "", 0, 0, 0, 0, "Error de la impresora 2051"}},
      {R"({"err":{"errcode":"E12"}})", {"idle", 0, 0, "", 0, 0, 0, 0, ""}},
      {R"({"err":2051,"printFileName":"C:\\jobs\\caja.gcode"})", {"idle", 0, 0, "caja.gcode", 0, 0, 0, 0, ""}},
      {R"({})", {"idle", 0, 0, "", 0, 0, 0, 0, ""}},
  };
  for (const auto& c : casos) EXPECT_EQ(desdeCreality(Json::parse(c.raw)), c.esperado) << c.raw;
}

// One driver run against a peer written as a coroutine; the peer cancels the
// driver's context when it is done (or a report does, through `alEstado`).
struct CrealityFalso : ::testing::Test {
  // Declared first because the acceptor and the context are built from it, and members are
  // destroyed in reverse order.
  asio::io_context ioc;
  // Must already be listening when `d` is built below, since the driver's address takes its port
  // from this acceptor.
  tcp::acceptor impresora = prueba::escuchar(ioc);
  Ctx ctx = Contexto::hijo(Contexto::raiz(ioc));
  creality d{ImpCfg{.Tipo = "creality", .IP = "127.0.0.1:" + std::to_string(impresora.local_endpoint().port())}};
  std::vector<Estado> estados;
  // Runs after the report is stored, so `estados.size()` inside it already counts the current one.
  std::function<void(const Estado&)> alRecibir;

  // Runs the peer and the driver side by side on one io_context and returns the peer's result. The
  // `&&` waits for both, so a peer that finishes is not enough: something must also end `Run`,
  // usually a cancelled `ctx`.
  template <class T>
  T correr(asio::awaitable<T> par) {
    AlEstado alEstado = [this](Estado e) -> asio::awaitable<void> {
      estados.push_back(e);
      if (alRecibir) alRecibir(e);
      co_return;
    };
    // Kept as a named local because a coroutine lambda reaches its captures through the closure,
    // which must outlive the run.
    auto conDriver = [&]() -> asio::awaitable<T> {
      co_return co_await (std::move(par) && d.Run(ctx, std::move(alEstado)));
    };
    return prueba::correr(ioc, conDriver(), 20s);
  }
};

TEST_F(CrealityFalso, PideParametrosLateYMezclaLosParciales) {
  // Short enough for a heartbeat to arrive while the peer is waiting for its second message.
  d.tiempos.latido = 150ms;
  alRecibir = [&](const Estado&) {
    // Five messages are sent but only two reports are expected, so the second one ends the
    // session.
    if (estados.size() == 2) ctx->cancelar();
  };
  struct Visto {
    std::string cabeza;
    std::optional<prueba::Trama> peticion, latido;
    std::string antes, despues;
  };
  auto par = [&]() -> asio::awaitable<Visto> {
    Visto v;
    auto s = co_await prueba::aceptarUno(impresora, &v.cabeza);
    if (!s) co_return v;
    v.peticion = co_await prueba::leerMensaje(*s);
    // Taken before waiting for the heartbeat and again after it, so the time inside the message
    // has to fall between the two.
    v.antes = horaLocal("%Y-%m-%d %H:%M:%S");
    v.latido = co_await prueba::leerMensaje(*s);
    v.despues = horaLocal("%Y-%m-%d %H:%M:%S");
    // A full state, three messages that must produce no report (bad JSON, an object with no state
    // fields, an array), then a partial one. Had any of the three been reported, it would take
    // second place in `estados` and fail the last comparison.
    const char* mensajes[] = {
        R"({"state":1,"printProgress":42.5,"printLeftTime":90,"printFileName":"/usr/data/printer_data/gcodes/pieza.gcode",)"
        R"("nozzleTemp":214.6,"bedTemp0":60.2,"layer":12,"TotalLayer":80,"err":{"errcode":0},"model":"K1"})",
        "no es JSON",
        R"({"model":"K1","hostname":"k1-ab12"})",
        R"([{"state":2}])",
        R"({"nozzleTemp":215.6,"err":{"errcode":2051}})"};
    for (const char* m : mensajes) co_await prueba::escribirTrama(*s, 0x1, m);
    // Holds the socket open until the driver closes it; leaving earlier would look like a lost
    // connection.
    co_await prueba::esperarCierre(*s);
    co_return v;
  };
  Visto v = correr(par());

  const std::string puerto = std::to_string(impresora.local_endpoint().port());
  EXPECT_TRUE(v.cabeza.starts_with("GET / HTTP/1.1\r\n")) << v.cabeza;
  EXPECT_NE(v.cabeza.find("\r\nHost: 127.0.0.1:" + puerto + "\r\n"), std::string::npos) << v.cabeza;
  ASSERT_TRUE(v.peticion && v.latido);
  EXPECT_EQ(v.peticion->op, 0x1);
  EXPECT_EQ(v.peticion->datos, "{\"method\":\"get\",\"params\":{\"ReqPrinterPara\":1}}\n");
  EXPECT_EQ(v.latido->op, 0x1);
  std::smatch m;
  // `m` keeps iterators into `v.latido->datos`, so it has to match against that stored string and
  // not a temporary.
  ASSERT_TRUE(std::regex_match(v.latido->datos, m,
                               std::regex(R"re(\{"ModeCode":"heart_beat","msg":"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"\}\n)re")))
      << v.latido->datos;
  // The heartbeat carries the local time at which it was sent.
  EXPECT_LE(v.antes, m[1].str());
  // Comparing as text works because the format has fixed width and runs from year to second.
  EXPECT_LE(m[1].str(), v.despues);

  Estado lleno{"printing", 42.5, 2, "pieza.gcode", 12, 80, 215, 60, ""};
  // Only the nozzle (215.6 rounds to 216) and the error change. The state stays "printing", which
  // also shows that the array's `"state":2` was ignored.
  Estado mezclado = lleno;
  mezclado.TBoq = 216;
  mezclado.Error = "Error de la impresora 2051";
  EXPECT_EQ(estados, (std::vector<Estado>{lleno, mezclado}));
}

// A connection cut in the middle of a message ends the session; the next
// session's first partial message is merged with what the earlier one
// learned; a printer that then stays silent ends the session at the read
// deadline with the unreachable message.
TEST_F(CrealityFalso, CorteYSilencioTerminanLaSesionYLoSabidoSigue) {
  // Long enough that no heartbeat falls inside the test, leaving the read deadline as what ends
  // the second session.
  d.tiempos.latido = 1h;
  d.tiempos.plazoLectura = 300ms;
  d.reconexion.primera = 10ms;
  alRecibir = [&](const Estado& e) {
    // The cut connection also reports an error, but with another text, so the run goes on to the
    // second session.
    if (e.Error == kLejos) ctx->cancelar();
  };
  auto par = [&]() -> asio::awaitable<bool> {
    {
      auto s = co_await prueba::aceptarUno(impresora);
      if (!s) co_return false;
      co_await prueba::escribirTrama(*s, 0x1, R"({"state":1,"printProgress":10,"printFileName":"a/b.gcode"})");
      // The header announces 40 bytes and only the 9 of `{"state":` follow, so the close lands
      // inside the message.
      std::string medio = prueba::cabeceraTrama(0x1, 40) + R"({"state":)";
      co_await asio::async_write(*s, asio::buffer(medio), tuplaWS);
      s->close();
    }
    auto s = co_await prueba::aceptarUno(impresora);
    if (!s) co_return false;
    co_await prueba::escribirTrama(*s, 0x1, R"({"nozzleTemp":200})");
    co_return co_await prueba::esperarCierre(*s);
  };
  EXPECT_TRUE(correr(par()));

  ASSERT_EQ(estados.size(), 4u);
  EXPECT_EQ(estados[0], (Estado{"printing", 10, 0, "b.gcode"}));
  EXPECT_EQ(estados[1].Estado, "offline");
  EXPECT_NE(estados[1].Error, "");
  EXPECT_NE(estados[1].Error, kLejos);
  // The second session sent only the nozzle temperature; state, progress and file name come from
  // the first.
  EXPECT_EQ(estados[2], (Estado{"printing", 10, 0, "b.gcode", 0, 0, 200}));
  EXPECT_EQ(estados[3], offline(kLejos));
}

TEST_F(CrealityFalso, PuertoCerradoDaElMensajeDelPuerto) {
  // The driver copied the port number when it was built, so it now dials a port where nobody
  // listens.
  impresora.close();
  // Answering false to the wait between attempts ends `Run` after one failure, with no need to
  // cancel the context.
  d.reconexion.esperar = [&](Ctx, Duracion) -> asio::awaitable<bool> { co_return false; };
  auto nada = [&]() -> asio::awaitable<bool> { co_return true; };
  correr(nada());
  EXPECT_EQ(estados, (std::vector<Estado>{offline("La impresora responde pero no en ese puerto. ¿Es el tipo correcto?")}));
}

}  // namespace
}  // namespace fjdx
