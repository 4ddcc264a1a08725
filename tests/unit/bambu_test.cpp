// The Bambu Lab driver: its mapping and merging, its messages, and whole
// sessions against a fake broker under TLS with a self-signed certificate.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "drivers/mensajes.hpp"
#include "drivers/probar.hpp"
#include "drivers/bambu.hpp"
#include "mqtt_falso.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;
using prueba::bytes;
using prueba::ConexionBroker;

// Each row is one report and the whole Estado it must give. Fields that a row leaves out are
// compared too and must keep their defaults, so a value that leaks into the wrong field fails the
// row. For example, "mc_percent" 150 is capped at 100, 219.6 degrees become 220 while 12.9 minutes
// are cut to 12, and FINISH gives 100 with no time left even if the report says 99 and 1. An error
// code is shown in hexadecimal (50348044 is 0x300400C), but not on an idle or finished printer.
TEST(DesdeBambu, Tabla) {
  struct Caso { const char* raw; Estado esperado; } casos[] = {
      {R"({"gcode_state":"RUNNING","mc_percent":42,"mc_remaining_time":73,"layer_num":10,"total_layer_num":200,
           "subtask_name":"caja","nozzle_temper":219.6,"bed_temper":55.4})",
       {.Estado = "printing", .Pct = 42, .Restante = 73, .Archivo = "caja", .Capa = 10, .Capas = 200,
        .TBoq = 220, .TCama = 55}},
      {R"({"gcode_state":"prepare","mc_percent":"57"})", {.Estado = "printing", .Pct = 57}},
      {R"({"gcode_state":"SLICING"})", {.Estado = "printing"}},
      {R"({"gcode_state":"PAUSE","mc_percent":150})", {.Estado = "paused", .Pct = 100}},
      {R"({"gcode_state":"INIT"})", {.Estado = "idle"}},
      {R"({})", {.Estado = "idle"}},
      {R"({"gcode_state":"FINISH","mc_percent":99,"mc_remaining_time":1})", {.Estado = "finish", .Pct = 100}},
      {R"({"gcode_state":"FAILED","mc_remaining_time":12.9})", {.Estado = "failed", .Restante = 12}},
      {R"({"gcode_state":"RUNNING","subtask_name":"","gcode_file":"/sdcard/cache/part.gcode"})",
       {.Estado = "printing", .Archivo = "part.gcode"}},
      {R"({"gcode_state":"RUNNING","print_error":50348044})",
       {.Estado = "printing", .Error = "Error de la impresora 300400C"}},
      {R"({"gcode_state":"RUNNING","print_error":-255.7})", {.Estado = "printing", .Error = "Error de la impresora -FF"}},
      {R"({"gcode_state":"IDLE","print_error":50348044})", {.Estado = "idle"}},
      {R"({"gcode_state":"FINISH","print_error":50348044})", {.Estado = "finish", .Pct = 100}},
      {R"({"gcode_state":"RUNNING","print_error":0})", {.Estado = "printing"}},
      // Two nozzles: the active one is bits 4-7 of "state" (274 = 0x112 names nozzle 1), and
      // its current temperature the low 16 bits of its "temp" (target 250 << 16 | 248).
      {R"({"gcode_state":"RUNNING","nozzle_temper":38,"device":{"extruder":{"state":274,
           "info":[{"id":0,"temp":14418135},{"id":1,"temp":16384248}]}}})",
       {.Estado = "printing", .TBoq = 248}},
      {R"({"gcode_state":"RUNNING","nozzle_temper":38,"device":{"extruder":{"state":2,
           "info":[{"id":1,"temp":16384248},{"id":0,"temp":14418135}]}}})",
       {.Estado = "printing", .TBoq = 215}},
      // … and the printer's own reading when the block names no nozzle it lists, or is incomplete.
      {R"({"gcode_state":"RUNNING","nozzle_temper":38,"device":{"extruder":{"state":80,
           "info":[{"id":0,"temp":14418135},{"id":1,"temp":16384248}]}}})",
       {.Estado = "printing", .TBoq = 38}},
      {R"({"gcode_state":"RUNNING","nozzle_temper":38,"device":{"extruder":{"info":[{"id":0,"temp":14418135}]}}})",
       {.Estado = "printing", .TBoq = 38}},
      {R"({"gcode_state":"RUNNING","nozzle_temper":38,"device":{"extruder":{"state":0,"info":{"id":0}}}})",
       {.Estado = "printing", .TBoq = 38}},
      {R"({"gcode_state":"RUNNING","nozzle_temper":38,"device":{"extruder":{"state":-1,"info":[{"id":0,"temp":-5}]}}})",
       {.Estado = "printing", .TBoq = 0}},
      {R"({"gcode_state":7,"mc_percent":[1],"layer_num":{"a":1},"nozzle_temper":"x","subtask_name":5})",
       {.Estado = "idle", .Archivo = "5"}},
  };
  for (const auto& c : casos) EXPECT_EQ(desdeBambu(Json::parse(c.raw)), c.esperado) << c.raw;
}

// The keys under "print" are merged one level deep into raw: a key that comes again replaces its
// old value whole, and a key that does not come keeps it. So "ams" ends as {"c":3}, without the
// earlier "a" and "b".
TEST(MezclarBambu, CadaClaveReemplazaEntera) {
  Json raw = Json::object();
  EXPECT_TRUE(mezclarBambu(raw, R"({"print":{"gcode_state":"RUNNING","mc_percent":42,"mc_remaining_time":73,
                                    "layer_num":10,"total_layer_num":200,"ams":{"a":1,"b":2}}})"));
  EXPECT_TRUE(mezclarBambu(raw, R"({"print":{"mc_percent":43,"ams":{"c":3}}})"));
  // Only the progress came in the second report; the time left and the layers still come from the
  // first.
  EXPECT_EQ(desdeBambu(raw), (Estado{.Estado = "printing", .Pct = 43, .Restante = 73, .Capa = 10, .Capas = 200}));
  EXPECT_EQ(raw["ams"], Json::parse(R"({"c":3})"));
  // A message without an object under "print" must be refused and leave raw exactly as it was, so
  // one bad packet cannot wipe the remembered status.
  const Json antes = raw;
  for (const char* malo : {R"({"info":{}})", "no es json", R"({"print":[1]})", R"([{"print":{}}])", ""}) {
    EXPECT_FALSE(mezclarBambu(raw, malo)) << malo;
    EXPECT_EQ(raw, antes) << malo;
  }
}

// Each of the 200 reports brings 50 keys never seen before (i * 50 + k runs from 0 to 9999). The
// remembered object must stay within kMaxClavesBambu after every merge, not just at the end, or a
// long session could fill the memory.
TEST(MezclarBambu, ClavesNuevasSinFinNoLaHacenCrecer) {
  Json raw = Json::object();
  for (int i = 0; i < 200; ++i) {
    Json print = Json::object();
    for (int k = 0; k < 50; ++k) print["k" + std::to_string(i * 50 + k)] = k;
    print["gcode_state"] = "RUNNING";
    print["mc_percent"] = i % 100;
    ASSERT_TRUE(mezclarBambu(raw, aTexto(Json{{"print", print}})));
    ASSERT_LE(raw.size(), kMaxClavesBambu);
  }
  EXPECT_EQ(desdeBambu(raw).Estado, "printing") << "the last report is kept whole";
  // The last report has i = 199, and 199 % 100 is 99.
  EXPECT_EQ(desdeBambu(raw).Pct, 99);
}

// A refused connection is recognised by its kind or, when the error carries none, by the words
// "connection refused" in its text; both give the LAN advice. An error with no advice of its own
// keeps its text unchanged.
TEST(MensajeErrorBambu, ConsejosPropios) {
  const std::string codigo =
      "Código de acceso incorrecto. Míralo en la pantalla de la impresora (Ajustes › WLAN/Red) y vuelve a ponerlo.";
  const std::string lan =
      "La impresora no deja conectarse. Activa el «Modo LAN» (y en firmwares nuevos el «Modo desarrollador») en "
      "Ajustes › Red.";
  struct Caso { Error err; std::string esperado; } casos[] = {
      {errCodigo(), codigo},
      {Error::nuevo("dial tcp 1.2.3.4:8883: connect: connection refused", Fallo::rechazada), lan},
      {Error::nuevo("algo: connection refused"), lan},
      {errPlazo(), "No llego a la impresora. ¿Está encendida y en la misma red que este equipo? Revisa la IP."},
      {Error::nuevo("la impresora rechazó la conexión (código 3)"), "la impresora rechazó la conexión (código 3)"},
  };
  for (const auto& c : casos) EXPECT_EQ(mensajeErrorBambu(c.err), c.esperado) << c.err.texto();
}

TEST(Bambu, TemasYPeticionCompleta) {
  // The serial number has spaces around it and lower-case letters on purpose: both topics must
  // carry it trimmed and in capitals.
  bambu d(ImpCfg{.Tipo = "bambu", .IP = "1.2.3.4", .Serie = " ab12cd34 ", .Codigo = "x"});
  EXPECT_EQ(d.temaInforme(), "device/AB12CD34/report");
  EXPECT_EQ(d.temaPeticion(), "device/AB12CD34/request");
  // The size pins the compact form of the request, since the comparison of parsed JSON below would
  // accept any spacing.
  EXPECT_EQ(pushall().size(), 79u);
  EXPECT_EQ(Json::parse(pushall()),
            Json::parse(R"({"pushing":{"sequence_id":"0","command":"pushall","version":1,"push_target":1}})"));
}

// A packet the broker saw, with the time it came.
struct Visto {
  // The whole packet with its fixed header, so a ping is just C0 00.
  std::string bytes;
  std::chrono::steady_clock::time_point cuando;
};

// Builds an MQTT PUBLISH with QoS 0: the type byte, the remaining length, the topic with its
// length in front, and the payload up to the end. QoS 0 has no packet identifier. The broker sends
// its reports with it, and the tests also use it for the exact bytes expected of the driver's
// request.
std::string publish(std::string_view tema, std::string_view carga) {
  std::string cuerpo = mqttString(tema) + std::string(carga);
  return bytes("30") + mqttLongitud(cuerpo.size()) + cuerpo;
}

TEST(Bambu, SesionesConGuardianYMemoriaEntreReconexiones) {
  asio::io_context ioc;
  std::vector<std::vector<Visto>> sesiones;
  // First connection: a full report, then listening until three pings and
  // one more full-status request came; then the broker drops the
  // connection. Second: a partial report only.
  const std::string pedir = publish("device/AB12CD34/request", pushall());
  auto broker = prueba::BrokerFalso::iniciar(
      ioc,
      [&](ConexionBroker& c) -> asio::awaitable<void> {
        // Taken before the new entry is added, so it is this session's own index: 0 for the first
        // connection, 1 for the second.
        const std::size_t n = sesiones.size();
        sesiones.emplace_back();
        int pings = 0, pedidos = 0;
        auto anotar = [&](const std::optional<prueba::PaqueteCrudo>& p) {
          if (!p) return false;
          // The session is looked up by index each time because a later connection's emplace_back
          // may move the vector's elements and leave a kept reference dangling.
          sesiones[n].push_back({p->todo, std::chrono::steady_clock::now()});
          // The comparison adds 0 or 1 to the count.
          pings += p->todo == bytes("C0 00");
          pedidos += p->todo == pedir;
          return true;
        };
        for (int i = 0; i < 3; ++i) {  // CONNECT, SUBSCRIBE, PUBLISH
          if (!anotar(co_await c.leer())) co_return;
          // Only the CONNECT is answered, with a CONNACK that accepts it. This handler sends no
          // SUBACK, so the driver has to go on to its PUBLISH without one.
          if (i == 0) co_await c.escribir(bytes("20 02 00 00"));
        }
        if (n == 0) {
          co_await c.escribir(publish("device/AB12CD34/report",
                                      R"({"print":{"gcode_state":"RUNNING","mc_percent":42,"mc_remaining_time":73,"layer_num":10,"total_layer_num":200}})"));
          co_await c.escribir(publish("device/AB12CD34/report", R"({"info":{"x":1}})"));  // no status
          // One request was already counted in the opening exchange, so reaching two means that
          // one more came. The counts are tested before the read, so the loop does not wait for a
          // packet it no longer needs.
          while ((pings < 3 || pedidos < 2) && anotar(co_await c.leer())) {
          }
          c.cerrar();
        } else {
          co_await c.escribir(publish("device/AB12CD34/report", R"({"print":{"mc_percent":43}})"));
          // Reading on keeps the connection open until the driver closes it; returning here would
          // look like a second drop.
          while (anotar(co_await c.leer())) {
          }
        }
      },
      true);

  bambu d(ImpCfg{.Tipo = "bambu", .IP = "127.0.0.1", .Puerto = broker->puerto(), .Serie = " ab12cd34 ",
                 .Codigo = "12345678"});
  // Short intervals, set before Run, keep the session brief. Pings are due at 100, 200 and 300 ms
  // and the extra request at 250 ms, so the broker hangs up near 300 ms, well before a further
  // request at 500 ms.
  d.tiempos.ping = 100ms;
  d.tiempos.pushall = 250ms;
  std::vector<Duracion> esperas;
  // Stands in for the pause before a reconnection: it records the time asked for and returns true
  // at once, so the driver reconnects without really waiting.
  d.tiempos.reconexion.esperar = [&](Ctx, Duracion t) -> asio::awaitable<bool> {
    esperas.push_back(t);
    co_return true;
  };
  auto ctx = Contexto::raiz(ioc);
  std::vector<Estado> estados;
  AlEstado alEstado = [&](Estado e) -> asio::awaitable<void> {
    estados.push_back(e);
    // The third status is the last one needed. Cancelling the context is what ends Run, as the
    // second session would otherwise go on listening.
    if (estados.size() == 3) ctx->cancelar();
    co_return;
  };
  prueba::correr(ioc, d.Run(ctx, std::move(alEstado)), std::chrono::seconds(20));

  // Exactly three: the message with "info" and no "print" must not produce a status of its own.
  ASSERT_EQ(estados.size(), 3u);
  EXPECT_EQ(estados[0], (Estado{.Estado = "printing", .Pct = 42, .Restante = 73, .Capa = 10, .Capas = 200}));
  EXPECT_EQ(estados[1].Estado, "offline");
  EXPECT_FALSE(estados[1].Error.empty());
  // The second session's partial report is merged with the first one's.
  EXPECT_EQ(estados[2], (Estado{.Estado = "printing", .Pct = 43, .Restante = 73, .Capa = 10, .Capas = 200}));
  // One pause only, between the two sessions; the cancelled context must not lead to another.
  EXPECT_EQ(esperas, std::vector<Duracion>{5s});

  ASSERT_GE(sesiones.size(), 2u);
  const auto& s = sesiones[0];
  ASSERT_GE(s.size(), 3u);
  // The type byte of CONNECT, then 0x29: 41 more bytes follow.
  EXPECT_EQ(s[0].bytes.substr(0, 2), bytes("10 29"));
  EXPECT_NE(s[0].bytes.find("bblp"), std::string::npos);
  // The length 0x1B is 27: two bytes of packet identifier, two of topic length, the 22 (0x16) of
  // the topic, and one for the requested QoS, 0.
  EXPECT_EQ(s[1].bytes, bytes("82 1B 00 02 00 16") + "device/AB12CD34/report" + bytes("00"));
  EXPECT_EQ(s[2].bytes, pedir);
  // Pings every 100 ms and one more full request at 250 ms, all counted
  // from the start of the session (so never earlier than that).
  int pings = 0, pedidos = 0;
  for (std::size_t i = 3; i < s.size(); ++i) {
    // Measured from the arrival of the CONNECT.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s[i].cuando - s[0].cuando).count();
    if (s[i].bytes == bytes("C0 00")) {
      ++pings;
      // The bound grows with the count, so the third ping may not come before 270 ms. There is no
      // upper bound, and a slow machine does not fail the test.
      EXPECT_GE(ms, 90 * pings) << "ping " << pings;
    } else if (s[i].bytes == pedir) {
      ++pedidos;
      EXPECT_GE(ms, 240);
    } else {
      ADD_FAILURE() << "paquete inesperado de " << s[i].bytes.size() << " bytes";
    }
  }
  EXPECT_GE(pings, 3);
  EXPECT_EQ(pedidos, 1);
}

// P1 and A1 printers send only what changed, and such a report may beat the
// answer to the full-status request: it must not read as an idle printer.
// The connection test waits for the report that has the state.
TEST(Bambu, UnInformeParcialAntesDelEstadoNoDiceNada) {
  asio::io_context ioc;
  auto broker = prueba::BrokerFalso::iniciar(
      ioc,
      [](ConexionBroker& c) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {  // CONNECT, SUBSCRIBE, PUBLISH
          if (!co_await c.leer()) co_return;
          if (i == 0) co_await c.escribir(bytes("20 02 00 00"));
        }
        co_await c.escribir(publish("device/S1/report", R"({"print":{"bed_temper":32.9,"wifi_signal":"-52dBm"}})"));
        // The pause leaves time for a status wrongly made from the partial report to reach the
        // connection test, which would then return it instead of the real one.
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        co_await t.async_wait(asio::use_awaitable);
        co_await c.escribir(publish("device/S1/report",
                                    R"({"print":{"gcode_state":"RUNNING","mc_percent":42,"nozzle_temper":219.6}})"));
        while (co_await c.leer()) {
        }
      },
      true);
  auto ctx = Contexto::raiz(ioc);
  ImpCfg cfg{.Tipo = "bambu", .IP = "127.0.0.1", .Puerto = broker->puerto(), .Serie = "S1", .Codigo = "12345678"};
  // The test's own limit of 10 s is shorter than the runner's 20 s, so a missing status comes back
  // as an error in p.err.
  Prueba p = prueba::correr(ioc, probar(ctx, cfg, 10s), std::chrono::seconds(20));
  ASSERT_TRUE(p.err.ok()) << p.err.texto();
  // The partial report's bed temperature is remembered into the first status.
  EXPECT_EQ(p.estado, (Estado{.Estado = "printing", .Pct = 42, .TBoq = 220, .TCama = 33}));
}

TEST(Bambu, CodigoRechazadoDaSuConsejo) {
  asio::io_context ioc;
  auto broker = prueba::BrokerFalso::iniciar(
      ioc,
      [](ConexionBroker& c) -> asio::awaitable<void> {
        co_await c.leer();
        // A CONNACK with return code 5, "not authorized" in MQTT 3.1.1.
        co_await c.escribir(bytes("20 02 00 05"));
      },
      true);
  // Here the port is part of the address and Puerto is left unset, so this also covers an address
  // written as host:port.
  bambu d(ImpCfg{.Tipo = "bambu", .IP = "127.0.0.1:" + std::to_string(broker->puerto()), .Serie = "S",
                 .Codigo = "mal"});
  auto ctx = Contexto::raiz(ioc);
  // Cancelling and returning false ends Run after the first failed attempt, so exactly one status
  // is expected below.
  d.tiempos.reconexion.esperar = [&](Ctx, Duracion) -> asio::awaitable<bool> {
    ctx->cancelar();
    co_return false;
  };
  std::vector<Estado> estados;
  AlEstado alEstado = [&](Estado e) -> asio::awaitable<void> {
    estados.push_back(e);
    co_return;
  };
  prueba::correr(ioc, d.Run(ctx, std::move(alEstado)));
  ASSERT_EQ(estados.size(), 1u);
  EXPECT_EQ(estados[0].Error, mensajeErrorBambu(errCodigo()));
}

}  // namespace
}  // namespace fjdx
