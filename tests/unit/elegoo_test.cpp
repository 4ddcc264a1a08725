// The Elegoo SDCP driver: its mapping through a table, the bare host the
// identity probe goes to, and whole sessions against the hand-written
// WebSocket peer of ws_falso.hpp and the UDP peer of udp_falso.hpp.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <regex>

#include "comun/campos.hpp"
#include "drivers/mensajes.hpp"
#include "drivers/probar.hpp"
#include "drivers/elegoo.hpp"
#include "udp_falso.hpp"
#include "util.hpp"
#include "ws_falso.hpp"

namespace fjdx {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

const char* kLejosElegoo = "No llego a la impresora. ¿Está encendida y en la misma red que este equipo? Revisa la IP.";

TEST(DesdeElegoo, Mapeo) {
  struct Caso {
    const char* status;
    Estado esperado;
  } casos[] = {
      {R"({"CurrentStatus":[1],"TempOfNozzle":214.5,"TempOfHotbed":"59.4","PrintInfo":{"Status":13,"Progress":42.25,
           "TotalTicks":7200,"CurrentTicks":3600,"Filename":"/local/caja.gcode","CurrentLayer":"12","TotalLayer":80.9}})",
       {"printing", 42.3, 60, "caja.gcode", 12, 80, 215, 59, ""}},
      // Ticks above a million are milliseconds; the progress comes from them when "Progress" is 0.
      {R"({"CurrentStatus":[1],"PrintInfo":{"Status":1,"Progress":0,"TotalTicks":3600000,"CurrentTicks":900000}})",
       {"printing", 25, 45, "", 0, 0, 0, 0, ""}},
      {R"({"CurrentStatus":1,"PrintInfo":{"TotalTicks":100,"CurrentTicks":30}})", {"printing", 30, 1, "", 0, 0, 0, 0, ""}},
      {R"({"CurrentStatus":[0],"PrintInfo":{"Status":1,"TotalTicks":100,"CurrentTicks":30}})",
       {"idle", 30, 0, "", 0, 0, 0, 0, ""}},
      {R"({"CurrentStatus":[1],"PrintInfo":{"Status":6,"TotalTicks":100,"CurrentTicks":30}})",
       {"paused", 30, 0, "", 0, 0, 0, 0, ""}},
      {R"({"CurrentStatus":[1],"PrintInfo":{"Status":5}})", {"paused", 0, 0, "", 0, 0, 0, 0, ""}},
      {R"({"CurrentStatus":[1],"PrintInfo":{"Status":7}})", {"failed", 0, 0, "", 0, 0, 0, 0, ""}},
      {R"({"CurrentStatus":[1],"PrintInfo":{"Status":8.9}})", {"failed", 0, 0, "", 0, 0, 0, 0, ""}},
      {R"({"CurrentStatus":[1],"PrintInfo":{"Status":9,"Progress":87,"TotalTicks":100,"CurrentTicks":30}})",
       {"finish", 100, 0, "", 0, 0, 0, 0, ""}},
      // Past its end the tick count gives no time left and a capped per cent.
      {R"({"CurrentStatus":[1],"PrintInfo":{"TotalTicks":100,"CurrentTicks":130}})", {"printing", 100, 0, "", 0, 0, 0, 0, ""}},
      {R"({"CurrentStatus":[],"PrintInfo":"nada"})", {"idle", 0, 0, "", 0, 0, 0, 0, ""}},
      // The machine status is a list of flags: printing while a file arrives is [2, 1].
      {R"({"CurrentStatus":[2,1],"PrintInfo":{"Status":13,"TotalTicks":100,"CurrentTicks":40}})",
       {"printing", 40, 1, "", 0, 0, 0, 0, ""}},
      {R"({"CurrentStatus":[2,1],"PrintInfo":{"Status":6}})", {"paused", 0, 0, "", 0, 0, 0, 0, ""}},
      {R"({"CurrentStatus":[8,1],"PrintInfo":{"Status":9}})", {"finish", 100, 0, "", 0, 0, 0, 0, ""}},
      {R"({"CurrentStatus":[2,"x",{}],"PrintInfo":{"Status":1}})", {"idle", 0, 0, "", 0, 0, 0, 0, ""}},
      {R"({})", {"idle", 0, 0, "", 0, 0, 0, 0, ""}},
  };
  for (const auto& c : casos) EXPECT_EQ(desdeElegoo(Json::parse(c.status)), c.esperado) << c.status;
}

// The probe's host comes out of hostPuerto's result without port or brackets.
TEST(SoloHost, QuitaPuertoYCorchetes) {
  struct Caso {
    const char* hp;
    const char* host;
  } casos[] = {
      {"10.0.0.5:3030", "10.0.0.5"},
      {"[fe80::1]:3030", "fe80::1"},
      {"[fe80::1%eth0]:3031", "fe80::1%eth0"},
      {"impresora.local:3030", "impresora.local"},
      {"10.0.0.5", "10.0.0.5"},
  };
  for (const auto& c : casos) EXPECT_EQ(soloHost(c.hp), c.host) << c.hp;
  EXPECT_EQ(soloHost(hostPuerto("http://[fe80::2]:3031/", 0, 3030)), "fe80::2");
  EXPECT_EQ(soloHost(hostPuerto("fe80::2", 0, 3030)), "fe80::2");
}

// A request with everything but its id and time stamp fixed; the two are
// captured so that each request can be checked byte for byte.
struct Peticion {
  std::string id;
  long long segundos = 0;
};
std::optional<Peticion> leerPeticion(const std::string& datos, const std::string& mainboard) {
  std::regex forma(R"re(\{"Data":\{"Cmd":0,"Data":\{\},"From":1,"MainboardID":")re" + mainboard +
                   R"re(","RequestID":"([0-9a-f]{16})","TimeStamp":(\d+)\},"Id":"","Topic":"sdcp/request/)re" +
                   mainboard + R"re("\}\n)re");
  std::smatch m;
  if (!std::regex_match(datos, m, forma)) return std::nullopt;
  return Peticion{m[1].str(), std::stoll(m[2].str())};
}

long long ahoraSegundos() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct ElegooFalso : ::testing::Test {
  asio::io_context ioc;
  tcp::acceptor impresora = prueba::escuchar(ioc);
  std::string puertoWS = std::to_string(impresora.local_endpoint().port());
  Ctx ctx = Contexto::hijo(Contexto::raiz(ioc));
  elegoo d{ImpCfg{.Tipo = "elegoo", .IP = "127.0.0.1", .Puerto = impresora.local_endpoint().port()}};
  std::vector<Estado> estados;
  std::function<void(const Estado&)> alRecibir;

  void SetUp() override {
    d.tiempos.latido = 100ms;
    d.tiempos.sondeo = 200ms;
  }

  template <class T>
  T correr(asio::awaitable<T> par) {
    AlEstado alEstado = [this](Estado e) -> asio::awaitable<void> {
      estados.push_back(e);
      if (alRecibir) alRecibir(e);
      co_return;
    };
    auto conDriver = [&]() -> asio::awaitable<T> {
      co_return co_await (std::move(par) && d.Run(ctx, std::move(alEstado)));
    };
    return prueba::correr(ioc, conDriver(), 20s);
  }
};

struct VistoElegoo {
  std::string cabeza;
  std::vector<prueba::Trama> mensajes;
};

// Accepts one connection and reads `n` messages from the driver, sending the
// texts of `enviar[i]` once the i-th has arrived; then keeps the connection
// open until the driver drops it.
asio::awaitable<VistoElegoo> conversar(tcp::acceptor& a, int n, std::map<int, std::vector<std::string>> enviar = {}) {
  VistoElegoo v;
  auto s = co_await prueba::aceptarUno(a, &v.cabeza);
  if (!s) co_return v;
  for (int i = 0; i < n; ++i) {
    auto t = co_await prueba::leerMensaje(*s);
    if (!t) co_return v;
    v.mensajes.push_back(*t);
    for (const auto& m : enviar[i]) co_await prueba::escribirTrama(*s, 0x1, m);
  }
  co_await prueba::esperarCierre(*s);
  co_return v;
}

TEST_F(ElegooFalso, SerieDeLosAjustesSinSondeoPingYPeticiones) {
  auto sondeo = prueba::UdpFalso::iniciar(ioc, {R"({"Data":{"MainboardID":"OTRA"}})"});
  d.puertoSondeo = sondeo->puerto();
  d.c.Serie = "SERIE1";
  const long long antes = ahoraSegundos();
  auto par = [&]() -> asio::awaitable<VistoElegoo> {
    // A Status of the top level with no members gives way to the one in "Data".
    std::map<int, std::vector<std::string>> enviar{
        {2, {R"({"Status":{},"Data":{"Status":{"CurrentStatus":[1],"PrintInfo":{"Status":1,"Progress":50}}},)"
             R"("MainboardID":"OTRA"})"}}};
    co_return co_await conversar(impresora, 3, std::move(enviar));
  };
  alRecibir = [&](const Estado&) { ctx->cancelar(); };
  VistoElegoo v = correr(par());
  const long long despues = ahoraSegundos();

  EXPECT_TRUE(v.cabeza.starts_with("GET /websocket HTTP/1.1\r\n")) << v.cabeza;
  EXPECT_NE(v.cabeza.find("\r\nHost: 127.0.0.1:" + puertoWS + "\r\n"), std::string::npos) << v.cabeza;
  ASSERT_EQ(v.mensajes.size(), 3u);
  for (const auto& t : v.mensajes) EXPECT_EQ(t.op, 0x1);
  auto p1 = leerPeticion(v.mensajes[0].datos, "SERIE1");
  EXPECT_EQ(v.mensajes[1].datos, "ping");
  auto p2 = leerPeticion(v.mensajes[2].datos, "SERIE1");
  ASSERT_TRUE(p1) << v.mensajes[0].datos;
  ASSERT_TRUE(p2) << v.mensajes[2].datos;
  EXPECT_NE(p1->id, p2->id);  // a fresh request each time
  for (const auto& p : {*p1, *p2}) {
    EXPECT_GE(p.segundos, antes);
    EXPECT_LE(p.segundos, despues);
  }
  EXPECT_TRUE(sondeo->recibidos.empty());  // the serial number is the id: no probe
  EXPECT_EQ(estados, (std::vector<Estado>{{"printing", 50}}));
  EXPECT_EQ(d.mainboard, "SERIE1");
}

// Without a serial number the id comes from the UDP probe, which goes to the
// printer's bare host even when the address carries the WebSocket's port.
TEST_F(ElegooFalso, MainboardDelSondeo) {
  auto sondeo = prueba::UdpFalso::iniciar(
      ioc, {"no es JSON", R"({"Id":"x","Data":{"MainboardID":"MB-UDP","MainboardIP":"127.0.0.1","Name":"Centauri"}})"});
  d.puertoSondeo = sondeo->puerto();
  d.c.IP = "127.0.0.1:" + puertoWS;
  d.c.Puerto = 1;  // the port written into the address wins
  alRecibir = [&](const Estado&) { ctx->cancelar(); };
  auto par = [&]() -> asio::awaitable<VistoElegoo> {
    std::map<int, std::vector<std::string>> enviar{{0, {R"({"Status":{"CurrentStatus":[0]}})"}}};
    co_return co_await conversar(impresora, 1, std::move(enviar));
  };
  VistoElegoo v = correr(par());
  EXPECT_EQ(sondeo->recibidos, (std::vector<std::string>{"M99999"}));
  ASSERT_EQ(v.mensajes.size(), 1u);
  EXPECT_TRUE(leerPeticion(v.mensajes[0].datos, "MB-UDP")) << v.mensajes[0].datos;
}

// A probe nobody answers leaves the id empty; the first status message that
// names the mainboard gives it, and the next request carries it. Messages
// that are not JSON or carry no status are ignored; a printer that then
// falls silent ends the session at the read deadline.
TEST_F(ElegooFalso, MainboardDelPrimerMensajeYSilencio) {
  auto sondeo = prueba::UdpFalso::iniciar(ioc);
  d.puertoSondeo = sondeo->puerto();
  d.tiempos.plazoLectura = 400ms;
  alRecibir = [&](const Estado& e) {
    if (e.Estado == "offline") ctx->cancelar();
  };
  auto par = [&]() -> asio::awaitable<VistoElegoo> {
    std::map<int, std::vector<std::string>> enviar{
        {0, {"hola", R"({"Topic":"sdcp/attributes/MB-AT","Attributes":{"Name":"CC"},"MainboardID":"MB-AT"})",
             R"({"Status":{"CurrentStatus":[0],"TempOfNozzle":25.4},"MainboardID":"MB-WS","Topic":"sdcp/status/MB-WS"})"}}};
    co_return co_await conversar(impresora, 3, std::move(enviar));
  };
  VistoElegoo v = correr(par());
  EXPECT_EQ(sondeo->recibidos, (std::vector<std::string>{"M99999"}));
  ASSERT_EQ(v.mensajes.size(), 3u);
  EXPECT_TRUE(leerPeticion(v.mensajes[0].datos, "")) << v.mensajes[0].datos;
  EXPECT_EQ(v.mensajes[1].datos, "ping");
  EXPECT_TRUE(leerPeticion(v.mensajes[2].datos, "MB-WS")) << v.mensajes[2].datos;
  EXPECT_EQ(estados, (std::vector<Estado>{{.Estado = "idle", .TBoq = 25}, offline(kLejosElegoo)}));
}

}  // namespace
}  // namespace fjdx
