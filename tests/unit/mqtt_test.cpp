// The MQTT client against a fake broker that checks its packets byte for byte.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <malloc.h>
// The macro is set where mallinfo2 measures the allocator really in use: glibc, with neither the
// address nor the thread sanitizer replacing malloc. __GLIBC__ comes from a libc header, so this
// check has to stay below an include.
#define FJDX_MALLINFO 1
#endif

#include "comun/texto.hpp"
#include "drivers/driver.hpp"
#include "drivers/mensajes.hpp"
#include "http_falso.hpp"
#include "mqtt/mqtt.hpp"
#include "mqtt_falso.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;
using prueba::bytes;
using prueba::ConexionBroker;

// Each byte carries seven bits of the length, and its top bit says that another byte follows. 128
// has zero in its low seven bits and 1 above them, hence 80 01; 16384 is 128 * 128, hence 80 80
// 01. The last row is the largest value that four bytes can hold.
TEST(MqttLongitud, SieteBitsPorByteElMenosSignificativoPrimero) {
  struct Caso { std::size_t n; const char* hex; } casos[] = {
      {0, "00"}, {127, "7F"}, {128, "80 01"}, {16383, "FF 7F"}, {16384, "80 80 01"},
      {2097152, "80 80 80 01"}, {268435455, "FF FF FF 7F"},
  };
  for (const auto& c : casos) EXPECT_EQ(mqttLongitud(c.n), bytes(c.hex)) << c.n;
}

// The flags byte adds up 80 for a user name, 40 for a password and 02 for a clean session: C2 with
// both, 82 without the password, 02 with neither. An absent field leaves out its length prefix
// too. 00 3C is a keep-alive of 60 seconds, and 00 0D the 13 characters of the client id.
TEST(MqttConnect, BanderasSegunUsuarioYClave) {
  const std::string cabeza = bytes("00 04") + "MQTT" + bytes("04");
  const std::string id = bytes("00 0D") + "fjdx-0a1b2c3d";
  struct Caso { std::string usuario, clave, esperado; } casos[] = {
      {"bblp", "12345678", cabeza + bytes("C2 00 3C") + id + bytes("00 04") + "bblp" + bytes("00 08") + "12345678"},
      {"bblp", "", cabeza + bytes("82 00 3C") + id + bytes("00 04") + "bblp"},
      {"", "", cabeza + bytes("02 00 3C") + id},
  };
  for (const auto& c : casos) {
    OpcionesMQTT o{.clienteID = "fjdx-0a1b2c3d", .usuario = c.usuario, .clave = c.clave};
    EXPECT_EQ(cuerpoConnect(o), c.esperado) << c.usuario << "/" << c.clave;
  }
}

// Connects a client to a broker that answers CONNECT with `respuesta`
// (nothing when empty) and then runs `despues`.
struct Banco {
  // Declared first so that it is destroyed last: the broker's acceptor and its sockets are bound
  // to it.
  asio::io_context ioc;
  std::vector<prueba::PaqueteCrudo> recibidos;
  std::shared_ptr<prueba::BrokerFalso> broker;

  // Has to run before conectar, which asks the broker for its address. The script keeps a pointer
  // to this Banco, so the Banco must outlive every run of ioc; the answer and the follow-up script
  // are copied into it.
  void iniciar(std::string respuesta, prueba::GuionBroker despues = {}, bool tls = false) {
    broker = prueba::BrokerFalso::iniciar(
        ioc,
        [this, respuesta, despues](ConexionBroker& c) -> asio::awaitable<void> {
          // The CONNECT packet lands at recibidos[0], so what a test sends afterwards is counted
          // from index 1.
          auto p = co_await c.leer();
          if (!p) co_return;
          recibidos.push_back(*p);
          if (!respuesta.empty()) co_await c.escribir(respuesta);
          // An empty std::function would throw if called, hence the check.
          if (despues) co_await despues(c);
          // Then hold the connection open, recording what comes.
          while (auto q = co_await c.leer()) recibidos.push_back(*q);
        },
        tls);
  }
  // Client and broker advance on the same ioc, so no thread is needed for them to talk. The tls
  // value has to match the one given to iniciar, or one side would speak TLS to a plain socket.
  Res<std::shared_ptr<mqttCliente>> conectar(bool tls = false, Duracion limite = 2s,
                                             TiemposMQTT t = {}) {
    OpcionesMQTT o{.direccion = broker->direccion(), .clienteID = "fjdx-0a1b2c3d", .usuario = "bblp",
                   .clave = "12345678", .tls = tls, .limite = limite, .tiempos = t};
    return prueba::correr(ioc, mqttConectar(Contexto::raiz(ioc), std::move(o)));
  }
};

// The oversized case needs no body: 81 80 80 04 announces 1 + 4 * 2097152 = 8388609 bytes, one
// more than 8 MiB, and the length alone must end the connection attempt. Both accepted rows differ
// in the session-present bit, which must not matter.
TEST(MqttConectar, RespuestasAlConnect) {
  struct Caso { const char* nombre; std::string respuesta; std::string error; } casos[] = {
      {"aceptada", bytes("20 02 00 00"), ""},
      {"sesión presente, aceptada", bytes("20 02 01 00"), ""},
      {"código 4", bytes("20 02 00 04"), "código de acceso incorrecto"},
      {"código 5", bytes("20 02 00 05"), "código de acceso incorrecto"},
      {"código 3", bytes("20 02 00 03"), "la impresora rechazó la conexión (código 3)"},
      {"PINGRESP primero", bytes("D0 00"), "respuesta inesperada de la impresora"},
      {"CONNACK corto", bytes("20 01 00"), "respuesta inesperada de la impresora"},
      {"demasiado grande", bytes("30 81 80 80 04"), "mensaje demasiado grande"},
  };
  for (const auto& c : casos) {
    Banco b;
    b.iniciar(c.respuesta);
    auto r = b.conectar();
    if (c.error.empty()) {
      // The streamed text is evaluated just when the assertion fails, so error() is not asked of a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.nombre << ": " << r.error().texto();
    } else {
      ASSERT_FALSE(r.has_value()) << c.nombre;
      EXPECT_EQ(r.error().texto(), c.error) << c.nombre;
      if (c.error == "código de acceso incorrecto") {
        EXPECT_TRUE(r.error().es(errCredencialesMQTT()));
      }
    }
    ASSERT_EQ(b.recibidos.size(), 1u) << c.nombre;
    // 29 is 41 bytes: 10 of fixed fields, 15 for the id, 6 for the user and 10 for the password,
    // each text with its two length bytes. The body may come from cuerpoConnect because
    // MqttConnect above checks that function against literal bytes.
    EXPECT_EQ(b.recibidos[0].todo, bytes("10 29") + cuerpoConnect({.clienteID = "fjdx-0a1b2c3d",
                                                                  .usuario = "bblp", .clave = "12345678"}));
  }
}

TEST(MqttConectar, BrokerMudoAgotaElPlazo) {
  Banco b;
  b.iniciar("");
  // The TCP connection succeeds and CONNECT is read, so the limit must also cover the wait for
  // CONNACK.
  auto r = b.conectar(false, 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fallo(), Fallo::agotado) << r.error().texto();
  EXPECT_EQ(mensajeError(r.error()),
            "No llego a la impresora. ¿Está encendida y en la misma red que este equipo? Revisa la IP.");
}

TEST(MqttConectar, PuertoCerradoEsConexionRechazada) {
  asio::io_context ioc;
  prueba::PuertoCerrado cerrado(ioc);
  // TLS is on, yet the failure must still be reported as a refusal, since TCP fails before any
  // handshake starts.
  OpcionesMQTT o{.direccion = "127.0.0.1:" + std::to_string(cerrado.puerto()), .tls = true};
  auto r = prueba::correr(ioc, mqttConectar(Contexto::raiz(ioc), std::move(o)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fallo(), Fallo::rechazada) << r.error().texto();
}

TEST(MqttConectar, AceptaElCertificadoPropioDeLaImpresora) {
  Banco b;
  b.iniciar(bytes("20 02 00 00"), {}, true);
  auto r = b.conectar(true);
  EXPECT_TRUE(r.has_value()) << r.error().texto();
}

TEST(MqttCliente, SuscribirPublicarYPingByteAByte) {
  Banco b;
  b.iniciar(bytes("20 02 00 00"));
  auto r = b.conectar();
  ASSERT_TRUE(r.has_value());
  auto cli = *r;
  auto ctx = Contexto::raiz(b.ioc);
  // The broker sends no SUBACK here, so suscribir must return once its packet is written, without
  // waiting for an answer. An Error that converts to false means success.
  EXPECT_FALSE(prueba::correr(b.ioc, cli->suscribir(ctx, "device/X/report")));
  EXPECT_FALSE(prueba::correr(b.ioc, cli->suscribir(ctx, "a")));
  EXPECT_FALSE(prueba::correr(b.ioc, cli->publicar(ctx, "t", "{}")));
  EXPECT_FALSE(prueba::correr(b.ioc, cli->ping(ctx)));
  prueba::correr(b.ioc, cli->cerrar());
  // cerrar can return before the broker's coroutine has read everything, so the loop keeps ioc
  // turning until six packets are in, or five seconds pass.
  auto fin = std::chrono::steady_clock::now() + 5s;
  while (b.recibidos.size() < 6 && std::chrono::steady_clock::now() < fin) b.ioc.run_one_for(50ms);
  ASSERT_EQ(b.recibidos.size(), 6u);
  // 14 is 20 bytes: two of packet id, two of topic length, 15 of topic and one for the requested
  // QoS 0. The second subscription must carry the next id, 00 03.
  EXPECT_EQ(b.recibidos[1].todo, bytes("82 14 00 02 00 0F") + "device/X/report" + bytes("00"));
  EXPECT_EQ(b.recibidos[2].todo, bytes("82 06 00 03 00 01") + "a" + bytes("00"));
  EXPECT_EQ(b.recibidos[3].todo, bytes("30 05 00 01") + "t{}");
  EXPECT_EQ(b.recibidos[4].todo, bytes("C0 00"));
  EXPECT_EQ(b.recibidos[5].todo, bytes("E0 00"));
}

// Listens until the broker's script is done and the connection fails; gives
// the handled messages and the failure.
using tcp = asio::ip::tcp;

struct EscuchaMQTT {
  std::vector<std::pair<std::string, std::string>> mensajes;
  Error err;
};
EscuchaMQTT escucharCon(Banco& b, std::string despues, TiemposMQTT t = {}) {
  b.iniciar(bytes("20 02 00 00"), [despues](ConexionBroker& c) -> asio::awaitable<void> {
    co_await c.escribir(despues);
    // Closing just the sending half gives the client an end of file after the last byte, while the
    // script in Banco goes on reading and can record anything the client still writes.
    c.socket().shutdown(tcp::socket::shutdown_send);
  });
  auto r = b.conectar(false, 2s, t);
  EXPECT_TRUE(r.has_value());
  // ASSERT macros need a void function, so a failed connection is reported above and leaves here
  // with an empty result.
  if (!r) return {};
  auto cli = *r;
  EscuchaMQTT e;
  ManejadorMQTT m = [&e](std::string tema, std::string carga) -> asio::awaitable<void> {
    e.mensajes.emplace_back(std::move(tema), std::move(carga));
    co_return;
  };
  e.err = prueba::correr(b.ioc, cli->escuchar(Contexto::raiz(b.ioc), std::move(m)));
  return e;
}

// Dropped packets sit between delivered ones, so consuming the wrong number of bytes for any of
// them would also spoil the messages that follow. In 30 05 00 09 the topic claims nine bytes when
// three are left in the body.
TEST(MqttEscuchar, EntregaPublicacionesYDescartaLoDemas) {
  Banco b;
  auto e = escucharCon(b, bytes("90 03 00 02 00") +                     // SUBACK: dropped
                              bytes("30 07 00 01") + "ahola" +           // QoS 0
                              bytes("30 05 00 09") + "abc" +             // topic longer than the body
                              bytes("30 01 00") +                        // too short for a topic length
                              bytes("34 06 00 01") + "b" + bytes("00 07") + "z" +  // QoS 2: id skipped, no PUBACK
                              bytes("D0 00") +                           // PINGRESP: dropped
                              bytes("31 05 00 01") + "cde");             // retained QoS 0
  ASSERT_EQ(e.mensajes.size(), 3u);
  EXPECT_EQ(e.mensajes[0], std::make_pair(std::string("a"), std::string("hola")));
  EXPECT_EQ(e.mensajes[1], std::make_pair(std::string("b"), std::string("z")));
  EXPECT_EQ(e.mensajes[2], std::make_pair(std::string("c"), std::string("de")));
  EXPECT_TRUE(e.err);  // the broker closed: listening ends with the read failure
  for (const auto& p : b.recibidos) EXPECT_NE(p.cabecera & 0xF0, 0x40) << "no PUBACK expected";
}

TEST(MqttEscuchar, PubackAntesDeManejar) {
  // The broker sends a QoS 1 message and then reads nothing, so whatever the
  // client wrote before its handler ran is still waiting in the broker's
  // socket when the handler looks.
  Banco b;
  // Points into the broker coroutine's frame. It stays valid while the script is suspended on its
  // ten-second timer, which is when the handler uses it.
  ConexionBroker* lado = nullptr;
  b.broker = prueba::BrokerFalso::iniciar(b.ioc, [&](ConexionBroker& c) -> asio::awaitable<void> {
    lado = &c;
    co_await c.leer();
    // CONNACK and the message go out in one write, so the client must keep bytes that arrive right
    // behind the CONNACK. Header 32 is a QoS 1 publication, with packet id 12 34 between topic and
    // payload.
    co_await c.escribir(bytes("20 02 00 00") + bytes("32 09 00 01") + "t" + bytes("12 34") + "hola");
    asio::steady_timer t(c.socket().get_executor(), 10s);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  auto r = b.conectar();
  ASSERT_TRUE(r.has_value());
  auto ctx = Contexto::raiz(b.ioc);
  std::string visto, carga;
  ManejadorMQTT m = [&](std::string, std::string c) -> asio::awaitable<void> {
    // Reading exactly what available() reports keeps this synchronous read from blocking the
    // thread that also runs the client.
    visto.resize(lado->socket().available());
    if (!visto.empty()) asio::read(lado->socket(), asio::buffer(visto));
    carga = std::move(c);
    // The broker stays connected and silent, so cancelling is what ends escuchar.
    ctx->cancelar();
    co_return;
  };
  Error err = prueba::correr(b.ioc, (*r)->escuchar(ctx, std::move(m)));
  EXPECT_TRUE(err.es(errCancelado())) << err.texto();
  EXPECT_EQ(carga, "hola");
  EXPECT_EQ(visto, bytes("40 02 12 34"));
}

// 80 80 80 04 is 4 * 2097152, exactly 8 MiB: it passes the size check and fails later, when the
// stream ends after one byte. In the last row ten bytes are announced and three arrive.
TEST(MqttEscuchar, LimitesDeTamanoYCortes) {
  struct Caso { const char* nombre; std::string datos; std::string error; } casos[] = {
      {"8 MiB + 1", bytes("30 81 80 80 04"), "mensaje demasiado grande"},
      {"8 MiB justos, luego cerrado", bytes("30 80 80 80 04") + "x", "EOF"},
      {"paquete cortado", bytes("30 0A 00 01") + "t", "EOF"},
  };
  for (const auto& c : casos) {
    Banco b;
    auto e = escucharCon(b, c.datos);
    EXPECT_TRUE(e.mensajes.empty()) << c.nombre;
    EXPECT_TRUE(contiene(e.err.texto(), c.error)) << c.nombre << ": " << e.err.texto();
  }
}

TEST(MqttEscuchar, CuerpoGrandeLlegaEnteroPorPartes) {
  // 300 KiB of payload: the body is read in growing steps, and every byte
  // must land where it belongs.
  std::string carga(300 * 1024, '\0');
  // The pattern repeats every 23 bytes, which no power of two is a multiple of, so a block stored
  // at a wrong power-of-two offset shows up as different bytes.
  for (std::size_t i = 0; i < carga.size(); ++i) carga[i] = static_cast<char>('a' + i % 23);
  const std::string cuerpo = bytes("00 01") + "t" + carga;
  Banco b;
  auto e = escucharCon(b, bytes("30") + mqttLongitud(cuerpo.size()) + cuerpo);
  ASSERT_EQ(e.mensajes.size(), 1u);
  EXPECT_EQ(e.mensajes[0].first, "t");
  // Compared as a bool so that a failure does not print 300 KiB twice.
  EXPECT_TRUE(e.mensajes[0].second == carga);
}

TEST(MqttEscuchar, UnLargoAnunciadoNoReservaMemoriaAntesDeLlegar) {
#ifdef FJDX_MALLINFO
  // Five bytes announce 8 MiB, then the broker waits: while the read waits,
  // the program holds about one read buffer for it, not the 8 MiB.
  Banco b;
  b.iniciar(bytes("20 02 00 00"), [](ConexionBroker& c) -> asio::awaitable<void> {
    co_await c.escribir(bytes("30 80 80 80 04") + "x");
    asio::steady_timer t(c.socket().get_executor(), 10s);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  auto r = b.conectar();
  ASSERT_TRUE(r.has_value());
  auto ctx = Contexto::raiz(b.ioc);
  auto enUso = [] {
    const auto m = mallinfo2();
    // Large blocks may be mapped apart from the heap and are counted in hblkhd, so uordblks alone
    // could miss an 8 MiB buffer.
    return static_cast<long long>(m.uordblks + m.hblkhd);
  };
  const long long antes = enUso();
  long long durante = -1;
  asio::steady_timer mirar(b.ioc, 300ms);
  // Runs on ioc while escuchar is suspended in its read, takes the measurement and then cancels to
  // end the test. durante stays at -1 if this never happens.
  mirar.async_wait([&](const boost::system::error_code&) {
    durante = enUso();
    ctx->cancelar();
  });
  ManejadorMQTT m = [](std::string, std::string) -> asio::awaitable<void> { co_return; };
  Error err = prueba::correr(b.ioc, (*r)->escuchar(ctx, std::move(m)));
  EXPECT_TRUE(err.es(errCancelado())) << err.texto();
  ASSERT_GE(durante, 0);
  EXPECT_LT(durante - antes, 1024 * 1024);
#else
  GTEST_SKIP() << "needs glibc's own allocator (not under a sanitizer)";
#endif
}

TEST(MqttEscuchar, BrokerMudoAgotaLaLectura) {
  Banco b;
  b.iniciar(bytes("20 02 00 00"));
  // The 200 ms apply to listening, separately from the 2 s given to the connection, so the timeout
  // below comes from the silent read.
  auto r = b.conectar(false, 2s, TiemposMQTT{.escucha = 200ms});
  ASSERT_TRUE(r.has_value());
  ManejadorMQTT m = [](std::string, std::string) -> asio::awaitable<void> { co_return; };
  Error err = prueba::correr(b.ioc, (*r)->escuchar(Contexto::raiz(b.ioc), std::move(m)));
  EXPECT_EQ(err.fallo(), Fallo::agotado) << err.texto();
  EXPECT_TRUE(contiene(err.texto(), "i/o timeout")) << err.texto();
}

}  // namespace
}  // namespace fjdx
