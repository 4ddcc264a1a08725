/*
 * Covers what the drivers share: the family table, the factory that reads it, the wording of
 * errors, and the loops sondeo and reconectar. The first loop repeats a read and the second
 * repeats a session, and both hand states to a callback. They run until their context is
 * cancelled, so each loop test cancels it from one of its own callbacks; without that, correr
 * would not return. Callbacks stand in for the printer, and counters shared with them show which
 * call led to which report.
 */
#include <gtest/gtest.h>

#include <typeindex>

#include "drivers/bambu.hpp"
#include "drivers/creality.hpp"
#include "drivers/elegoo.hpp"
#include "drivers/familia.hpp"
#include "drivers/flashforge.hpp"
#include "drivers/klipper.hpp"
#include "drivers/mensajes.hpp"
#include "drivers/octoprint.hpp"
#include "drivers/prusalink.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;

// Lookup by id must give the very pointer the table holds, and it minds case: "Bambu" finds
// nothing and gives null.
TEST(Tipos, TablaEnOrdenConPuertos) {
  const char* ids[] = {"bambu", "prusalink", "klipper", "creality", "elegoo", "flashforge", "octoprint"};
  int puertos[] = {8883, 80, 7125, 9999, 3030, 8898, 80};
  ASSERT_EQ(familias().size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(familias()[i]->id, ids[i]);
    EXPECT_EQ(familias()[i]->puerto, puertos[i]);
    EXPECT_EQ(familia(ids[i]), familias()[i]);
  }
  EXPECT_EQ(familia("Bambu"), nullptr);
}

// Rows with two faults fix the order of the checks. The first has a blank IP and an unknown type,
// and the IP is reported, so it is checked first and spaces count as empty. The family's own needs
// come last: the bambu row has a code but no serial.
TEST(NuevoDriver, ValidaEnOrden) {
  struct Caso { ImpCfg c; const char* error; } casos[] = {
      {{.Tipo = "nada", .IP = "   "}, "falta la IP de la impresora"},
      {{.Tipo = "Bambu", .IP = "1.2.3.4"}, "tipo de impresora desconocido: \"Bambu\""},
      {{.Tipo = "", .IP = "1.2.3.4"}, "tipo de impresora desconocido: \"\""},
      {{.Tipo = "no", .IP = "1.2.3.4"}, "tipo de impresora desconocido: \"no\""},
      {{.Tipo = "bambu", .IP = "1.2.3.4", .Codigo = "12345678"}, "faltan el número de serie o el código de acceso"},
  };
  for (const auto& c : casos) {
    auto d = nuevoDriver(c.c);
    ASSERT_FALSE(d.has_value()) << c.error;
    EXPECT_EQ(d.error().texto(), c.error);
  }
  EXPECT_TRUE(nuevoDriver(ImpCfg{.Tipo = "klipper", .IP = "10.0.0.2"}).has_value());
}

// Each row's factory builds its own family's driver (a row that borrowed a
// neighbour's factory would read the printer with the wrong protocol).
TEST(NuevoDriver, CadaFamiliaTieneSuDriver) {
  // type_index wraps the result of typeid because a type_info cannot be copied into a map.
  const std::map<std::string_view, std::type_index> clase = {
      {"bambu", typeid(bambu)},           {"prusalink", typeid(prusalink)}, {"klipper", typeid(klipper)},
      {"creality", typeid(creality)},     {"elegoo", typeid(elegoo)},       {"flashforge", typeid(flashforge)},
      {"octoprint", typeid(octoprint)}};
  for (const Familia* f : familias()) {
    // Serial and code are filled in for all families, since some refuse to build without them.
    ImpCfg c{.Tipo = std::string(f->id), .IP = "10.0.0.2", .Serie = "01S00A", .Codigo = "12345678"};
    auto d = nuevoDriver(c);
    ASSERT_TRUE(d.has_value()) << f->id << ": " << d.error().texto();
    // A family added to the table must be added to the map too; this stops with its id before at()
    // would throw.
    ASSERT_TRUE(clase.contains(f->id)) << f->id;
    // The first star opens the result and the second the pointer. typeid then sees the real class
    // of the object, where the pointer's type would tell only Driver.
    const Driver& hecho = **d;
    EXPECT_EQ(std::type_index(typeid(hecho)), clase.at(f->id)) << f->id;
  }
}

// The kind of failure or the HTTP status decides, and wrapping an error keeps both. Some plain
// texts are also recognised, such as "connection refused", which wins over the "HTTP 404" beside
// it. Text that matches nothing comes back as it was.
TEST(MensajeError, ClasificaPorTipoYPorEstado) {
  const std::string clave = "La impresora no acepta la contraseña, el código o la clave API. Revísalos.";
  const std::string puerto = "La impresora responde pero no en ese puerto. ¿Es el tipo correcto?";
  const std::string lejos = "No llego a la impresora. ¿Está encendida y en la misma red que este equipo? Revisa la IP.";
  const std::string peticion = "La impresora responde pero no reconoce la petición. ¿Es el tipo correcto?";
  struct Caso { Error err; std::string esperado; } casos[] = {
      {Error(), ""},
      {errCodigo(), clave},
      {Error::envolver("sesión MQTT: código malo", errCodigo()), clave},
      {Error::http(403), clave},
      {Error::http(401, "Unauthorized"), clave},
      {Error::envolver("estado del trabajo: HTTP 401", Error::http(401)), clave},
      // Only the status counts: a printer's own words that quote one do not.
      {Error::nuevo("archivo HTTP 401.gcode"), "archivo HTTP 401.gcode"},
      {Error::nuevo("HTTP 404"), "HTTP 404"},
      {Error::nuevo("x", Fallo::rechazada), puerto},
      {Error::nuevo("dial: connection refused; HTTP 404"), puerto},
      {Error::nuevo("x", Fallo::inalcanzable), lejos},
      {Error::nuevo("x", Fallo::agotado), lejos},
      {Error::nuevo("x", Fallo::limiteCliente), lejos},
      {errPlazo(), lejos},
      {Error::nuevo("read tcp: i/o timeout"), lejos},
      {Error::http(404), peticion},
      {Error::nuevo("mensaje demasiado grande"), "mensaje demasiado grande"},
      {Error::nuevo("read: EOF", Fallo::cerrada),
       "La impresora cortó la conexión. Si pasa a menudo, reiníciala o revisa la red."},
      {Error::envolver("trabajo: HTTP 404", Error::http(404)), peticion},
  };
  for (const auto& c : casos) EXPECT_EQ(mensajeError(c.err), c.esperado) << c.err.texto();
}

// A read that fails `fallos` times, succeeds once, then fails for ever; the
// test's context is cancelled after `total` reads.
struct LecturaFalsa {
  int lecturas = 0;
  // Counted from 1, like lecturas after its increment, so -1 never matches.
  int exitoEn = -1;
  int total = 0;
  Ctx ctx;
  asio::awaitable<Res<Estado>> operator()(Ctx) {
    ++lecturas;
    // Cancels before the result is returned, so the last read ends with its context already
    // cancelled.
    if (lecturas >= total) ctx->cancelar();
    if (lecturas == exitoEn) co_return Estado{.Estado = "idle"};
    co_return falla("HTTP 404");
  }
};

std::vector<std::string> sondear(int total, int exitoEn) {
  asio::io_context ioc;
  auto ctx = Contexto::hijo(Contexto::raiz(ioc));
  // Shared so that the read and the state callback look at the same counter.
  auto leer = std::make_shared<LecturaFalsa>(LecturaFalsa{0, exitoEn, total, ctx});
  std::vector<std::string> vistos;
  prueba::correr(ioc, sondeo(ctx, TiemposSondeo{.intervalo = 1ms, .plazoLectura = 1s},
                             [&](Estado e) -> asio::awaitable<void> {
                               // Labels each report with the read that caused it, as in
                               // "offline#10".
                               vistos.push_back(e.Estado + "#" + std::to_string(leer->lecturas));
                               co_return;
                             },
                             [leer](Ctx c) { return (*leer)(c); }));
  return vistos;
}

// In the second run reads 6 to 15 are failures 1 to 10 of a new run, hence the report at 15; read
// 16 is the cancelled one.
TEST(Sondeo, AclaraLosFallosSeguidos) {
  // Failures are reported on the 1st, 10th, 20th … of a run; a read that
  // ends with a cancelled context is not reported at all.
  EXPECT_EQ(sondear(25, -1), (std::vector<std::string>{"offline#1", "offline#10", "offline#20"}));
  // A success resets the count: the next failure is reported at once.
  EXPECT_EQ(sondear(16, 5), (std::vector<std::string>{"offline#1", "idle#5", "offline#6", "offline#15"}));
}

TEST(Sondeo, OfflineLlevaElMensaje) {
  asio::io_context ioc;
  auto ctx = Contexto::hijo(Contexto::raiz(ioc));
  Estado visto;
  prueba::correr(ioc, sondeo(ctx, {}, [&](Estado e) -> asio::awaitable<void> {
    visto = e;
    // The first failure is reported at once, so cancelling here ends the loop after one read.
    ctx->cancelar();
    co_return;
  }, [](Ctx) -> asio::awaitable<Res<Estado>> { co_return falla("x", Fallo::rechazada); }));
  EXPECT_EQ(visto, offline("La impresora responde pero no en ese puerto. ¿Es el tipo correcto?"));
}

TEST(Reconectar, EsperasCrecenHastaElTope) {
  asio::io_context ioc;
  auto ctx = Contexto::hijo(Contexto::raiz(ioc));
  std::vector<Duracion> esperas;
  int sesiones = 0, avisos = 0;
  TiemposReconexion t;  // the real 5 s / 60 s timings; the waits are only recorded
  // Takes the place of the real wait: it notes the length and returns true to go on, so minutes of
  // waiting take no time.
  t.esperar = [&](Ctx, Duracion d) -> asio::awaitable<bool> {
    esperas.push_back(d);
    co_return true;
  };
  prueba::correr(ioc, reconectar(
      ctx, t,
      [&](Estado e) -> asio::awaitable<void> {
        // Shows that the last argument's wording, not the session's raw error, reaches the
        // callback.
        EXPECT_EQ(e, offline("sin conexión"));
        ++avisos;
        co_return;
      },
      [&](Ctx, const AlEstado&) -> asio::awaitable<Error> {
        // Cancelled inside the eighth session, which leaves seven waits and seven reports.
        if (++sesiones == 8) ctx->cancelar();
        co_return Error::nuevo("caída");
      },
      [](const Error& e) { return e.texto() == "caída" ? std::string("sin conexión") : std::string("?"); }));
  EXPECT_EQ(sesiones, 8);
  EXPECT_EQ(avisos, 7);  // the session that ended with the context is not reported
  // Doubled while below 60 s, so the last doubling passes it: 80, not 60.
  EXPECT_EQ(esperas, (std::vector<Duracion>{5s, 10s, 20s, 40s, 80s, 80s, 80s}));
}

TEST(Reconectar, EsperaRealSeCortaAlCancelar) {
  asio::io_context ioc;
  auto ctx = Contexto::hijo(Contexto::raiz(ioc));
  int sesiones = 0;
  // esperar is left unset, so the real wait runs. If cancelling did not cut it short, the test
  // would hang for an hour, and a further session would raise the count above 1.
  prueba::correr(ioc, reconectar(
      ctx, TiemposReconexion{.primera = 1h},
      [&](Estado) -> asio::awaitable<void> {
        ctx->cancelar();  // during the hour-long wait that follows
        co_return;
      },
      [&](Ctx, const AlEstado&) -> asio::awaitable<Error> {
        ++sesiones;
        co_return Error::nuevo("caída");
      },
      mensajeError));
  EXPECT_EQ(sesiones, 1);
}

}  // namespace
}  // namespace fjdx
