// The entry point: the command line picks one of three runs (print the
// version, install the service, or run the connector). A normal run prepares
// the folder, the log file and the configuration, takes the control port
// (a second instance finds it taken, shows the first in the browser and
// leaves), starts the background tasks and serves the control page on the
// one io_context, run on this thread, until the process ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "comun/version.hpp"
#include "app/opciones.hpp"
#include "app/registro.hpp"
#include "descubrir/opciones.hpp"
#include "red/espera.hpp"
#include "servidor/acceso.hpp"
#include "servidor/rutas.hpp"
#include "servidor/servidor_http.hpp"
#include "sistema/servicio.hpp"
#include "sistema/sistema.hpp"

namespace {

using namespace fjdx;
using namespace std::chrono_literals;


std::string unir(const std::string& carpeta, const std::string& nombre) {
  if (carpeta.empty()) return nombre;
  const char s = sistema::separador();
  return carpeta.back() == '/' || carpeta.back() == s ? carpeta + nombre : carpeta + s + nombre;
}

std::string direccionLocal(int puerto) { return "http://localhost:" + std::to_string(puerto) + "/"; }

// Background tasks end in the log, never in silence and never in a crash.
void alTerminarTarea(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    registrar(std::string("error inesperado en una tarea: ") + x.what());
  } catch (...) {
    registrar("error inesperado en una tarea");
  }
}

// The program's folder, "Forjadex-Conector" in the user's configuration
// folder (or home).
std::string carpetaDelPrograma() {
  std::string base = sistema::carpetaConfig();
  if (base.empty()) base = sistema::carpetaPersonal();
  return unir(base, "Forjadex-Conector");
}

// Makes the folder and opens the log file in it; the error says why the
// folder cannot hold the configuration.
Error prepararCarpeta(const std::string& carpeta) {
  Error err = sistema::crearCarpeta(carpeta);
  if (!err) err = sistema::carpetaEscribible(carpeta);
  (void)abrirRegistro(unir(carpeta, "conector.log"));
  return err;
}

// Said once, on standard error (the journal, for a service). A desktop run
// goes on without saving (true); a service stops (false), so that its unit
// fails with this line instead of running without a configuration.
bool seguirSinCarpeta(const Error& err, const std::string& carpeta, bool comoServicio) {
  if (comoServicio) {
    std::fprintf(stderr,
                 "%s: %s. El servicio se detiene: esa carpeta debe existir, ser del usuario "
                 "del servicio y poder escribirse (mkdir -p -m 700 %s con ese usuario; "
                 "si no está en /home, permítela en la unidad con ReadWritePaths).\n",
                 kTitulo, err.texto().c_str(), carpeta.c_str());
    std::fflush(stderr);
    return false;
  }
  const std::string texto = err.texto() + "; la configuración no se guardará.";
  std::fprintf(stderr, "%s: %s\n", kTitulo, texto.c_str());
  std::fflush(stderr);
  sistema::avisarUsuario(texto);
  return true;
}

// The application with its saved configuration. It lives until the process
// ends; nothing ever frees it.
App* crearApp(asio::io_context& ioc, const std::string& carpeta, const Opciones& op) {
  App* app = new App(ioc, unir(carpeta, "conector.json"), op.red, op.puerto);
  app->cargar();
  // Only the end-to-end lab sets this: it keeps the search's datagrams on
  // the lab's own hosts. A value that cannot be read is said and ignored.
  if (const char* prueba = std::getenv("FJDX_BUSQUEDA_PRUEBA"); prueba && *prueba) {
    if (auto busqueda = opcionesDePrueba(prueba))
      app->busqueda = std::move(*busqueda);
    else
      registrar(busqueda.error().texto());
  }
  return app;
}

// The first lines of a run: the log's, the access code in network mode, and
// the start with the session when the user asked for it.
void anunciar(App& app, const Opciones& op, bool comoServicio) {
  app.log(std::string(kTitulo) + " " + kVersion + " en marcha");
  if (op.red) {
    const std::string codigo = app.codigo();
    app.log("Modo red: abre http://<IP de este equipo>:" + std::to_string(op.puerto) +
            " desde otro equipo. Código de acceso: " + codigo);
    std::printf("\n  Código de acceso para la página de control: %s\n\n", codigo.c_str());
    std::fflush(stdout);
  }
  if (app.config().Arranque && !comoServicio) (void)app.escritorio.ponerArranque(true);
}

// The background tasks: the saved sign-in, the watch over the site's
// printer list, the browser (unless hidden) and the control page's server.
void lanzarTareas(App* app, const Opciones& op, std::shared_ptr<Escucha> escucha) {
  asio::co_spawn(
      app->ioc,
      [app]() -> asio::awaitable<void> {
        auto ctx = Contexto::conPlazo(app->raiz, 60s);
        (void)co_await app->conectarCuenta(ctx);
        ctx->cancelar();
      },
      alTerminarTarea);
  asio::co_spawn(app->ioc, app->vigilancia(app->raiz), alTerminarTarea);
  if (!op.oculto) {
    asio::co_spawn(
        app->ioc,
        [app, url = direccionLocal(op.puerto)]() -> asio::awaitable<void> {
          if (co_await espera(app->raiz, 400ms)) app->escritorio.abrirNavegador(url);
        },
        alTerminarTarea);
  }
  asio::co_spawn(
      app->ioc,
      [app, e = std::move(escucha)]() -> asio::awaitable<void> {
        // Named first: temporaries inside a co_await are not safe with g++ 12.
        Manejador manejador = rutas(*app);
        OpcionesServidor o;
        o.portero = porteria(*app);
        Error err = co_await servir(e, std::move(manejador), app->raiz, std::move(o));
        registrar(err.texto());
        salir(1);
      },
      [](std::exception_ptr e) {
        alTerminarTarea(e);
        salir(1);
      });
}

// A stop request (SIGTERM from systemctl stop or a shutdown, SIGINT from a
// terminal) ends the program with status 0; and when a service manager
// watches the program, the event loop says it is alive at the pace asked
// for, so that a hung loop is noticed and restarted.
void atenderAlSistema(App* app) {
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
  // One descriptor, read on the io thread, so no save is cut half-way.
  if (int fd = sistema::descriptorDeParada(); fd >= 0) {
    // Lives until the process ends.
    auto* paradas = new asio::posix::stream_descriptor(app->ioc, fd);
    paradas->async_wait(asio::posix::descriptor_base::wait_read, [paradas](const boost::system::error_code& ec) {
      if (ec) return;
      sistema::avisarParando();
      registrar(sistema::leerParada(paradas->native_handle()) + ": el conector se detiene");
      salir(0);
    });
  }
#endif
  // Windows tells of the console's close, the sign-out and the shutdown
  // through events of its own; they end the program the same way, on the
  // io thread, so no save is cut half-way.
  sistema::alPedirParada([ioc = &app->ioc] {
    asio::post(*ioc, [] {
      sistema::avisarParando();
      registrar("La sesión termina: el conector se detiene");
      salir(0);
    });
  });
  const auto pulso = sistema::pulsoVigilante();
  if (pulso.count() <= 0) return;
  asio::co_spawn(
      app->ioc,
      [app, pulso]() -> asio::awaitable<void> {
        do sistema::avisarVivo();
        while (co_await espera(app->raiz, pulso));
      },
      alTerminarTarea);
}

// The control port is taken. A desktop run shows the instance that holds
// it and leaves; a service has no browser to show it in, so its unit fails
// with the reason, and systemd retries within its start limit.
int puertoOcupado(App& app, const Opciones& op, const Error& err, bool comoServicio) {
  if (!comoServicio) {
    // Said on standard error only: the log and standard output are the
    // first instance's.
    std::fprintf(stderr, "%s ya está en marcha en el puerto %d; lo muestro en el navegador.\n",
                 kTitulo, op.puerto);
    std::fflush(stderr);
    app.escritorio.abrirNavegador(direccionLocal(op.puerto));
    salir(0);
  }
  std::fprintf(stderr,
               "%s: %s. El servicio se detiene: otro programa ocupa el puerto %d "
               "(ciérralo, o cambia --puerto en la unidad).\n",
               kTitulo, err.texto().c_str(), op.puerto);
  std::fflush(stderr);
  return 1;
}

int ejecutarConector(const Opciones& op) {
  const char* servicio = std::getenv("FJDX_SERVICIO");
  const bool comoServicio = servicio && *servicio;
  const std::string carpeta = carpetaDelPrograma();
  if (Error err = prepararCarpeta(carpeta); err && !seguirSinCarpeta(err, carpeta, comoServicio)) return 1;

  asio::io_context ioc(1);
  App* app = crearApp(ioc, carpeta, op);
  auto escucha = escuchar(ioc, op.red ? "0.0.0.0" : "127.0.0.1", op.puerto);
  if (!escucha) return puertoOcupado(*app, op, escucha.error(), comoServicio);
  anunciar(*app, op, comoServicio);
  atenderAlSistema(app);
  sistema::avisarListo();
  lanzarTareas(app, op, std::move(*escucha));
  ioc.run();
  salir(1);  // unreachable while the server runs
}

}  // namespace

int main(int argc, char** argv) {
  sistema::prepararProceso();
  // Before any other use of the TLS library: where the machine's settings
  // file cannot be trusted, none is read.
  if (!sistema::ajustesTLSDelSistema()) OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string programa = argc > 0 ? argv[0] : "conector";

  AnalisisOpciones a = analizarOpciones(args, programa);
  switch (a.fin) {
    case AnalisisOpciones::Fin::ayuda:
      std::fputs(a.texto.c_str(), stderr);
      return 0;
    case AnalisisOpciones::Fin::error:
      std::fputs(a.texto.c_str(), stderr);
      return 2;
    case AnalisisOpciones::Fin::seguir:
      break;
  }
  const Opciones& op = a.opciones;

  if (op.version) {
    std::printf("%s %s\n", kTitulo, kVersion);
    return 0;
  }
  if (op.instalarServicio) {
    if (Error err = sistema::instalarServicio(op.puerto)) {
      std::printf("No se pudo instalar el servicio: %s\n", err.texto().c_str());
      return 1;
    }
    return 0;
  }
  return ejecutarConector(op);
}
