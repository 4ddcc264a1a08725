#include "drivers/elegoo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "comun/campos.hpp"
#include "comun/texto.hpp"
#include "drivers/mensajes.hpp"
#include "drivers/reconocer.hpp"
#include "drivers/sesion_ws.hpp"
#include "red/udp.hpp"

namespace fjdx {

namespace {

std::string estadoElegoo(int impresion, bool maquinaImprime) {
  switch (impresion) {
    case 5:
    case 6: return "paused";
    case 7:
    case 8: return "failed";
    case 9: return "finish";
    default: return maquinaImprime ? "printing" : "idle";
  }
}

// A fresh request, so that its id and time stamp are new each time.
std::string peticionNueva(const std::string& mainboard) {
  thread_local std::mt19937_64 azar{std::random_device{}()};
  auto segundos = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return peticionElegoo(mainboard, azar(), segundos);
}

// The Status object of a message: the top-level one when it has members,
// else the one inside "Data"; empty when neither has any.
const Json& statusDe(const Json& msg) {
  const Json& arriba = campo(msg, "Status");
  if (arriba.is_object() && !arriba.empty()) return arriba;
  return mapa(campo(mapa(campo(msg, "Data")), "Status"));
}

}  // namespace

asio::awaitable<Res<std::vector<Json>>> elegooPreguntar(Ctx ctx, std::string destino,
                                                        std::chrono::steady_clock::duration limite) {
  OpcionesUDP op;
  op.bufferEnvio = 65536;
  auto s = SocketUDP::abrir(ctx->ioc(), op);
  if (!s) co_return falla(s.error());
  if (Error e = co_await (*s)->enviar(ctx, destino, "M99999")) co_return falla(e);

  // Every printer on a network answers a broadcast, so only then is it worth
  // listening to the end; a single printer has said all it will at once.
  const bool todas = contiene(destino, "255.255.255.255");
  const auto plazo = std::chrono::steady_clock::now() + limite;
  std::vector<Json> respuestas;
  while (!ctx->terminado()) {
    auto d = co_await (*s)->recibir(ctx, plazo);
    if (!d) break;
    auto j = leerJSON(d->datos);
    if (!j || !j->is_object()) continue;
    Json datos = mapa(campo(*j, "Data"));
    if (str(campo(datos, "MainboardIP")).empty()) datos["MainboardIP"] = d->remitente;
    respuestas.push_back(std::move(datos));
    if (!todas) break;
  }
  co_return respuestas;
}

Estado desdeElegoo(const Json& status) {
  const Json& info = mapa(campo(status, "PrintInfo"));
  // The machine status is a list of flags on current firmware: a printer
  // printing while it receives a file says [2, 1]. It prints when any says 1.
  const Json& cs = campo(status, "CurrentStatus");
  const bool imprime = cs.is_array() ? std::ranges::any_of(cs, [](const Json& f) { return truncar(num(f)) == 1; })
                                     : truncar(num(cs)) == 1;

  Estado e;
  e.Estado = estadoElegoo(truncar(num(campo(info, "Status"))), imprime);
  const double total = num(campo(info, "TotalTicks"));
  const double actual = num(campo(info, "CurrentTicks"));
  double p = num(campo(info, "Progress"));
  if (p == 0 && total > 0) p = actual / total * 100;
  e.Pct = limita(redondea(p, 1));
  e.Archivo = baseArchivo(str(campo(info, "Filename")));
  e.Capa = truncar(num(campo(info, "CurrentLayer")));
  e.Capas = truncar(num(campo(info, "TotalLayer")));
  e.TBoq = redondea(num(campo(status, "TempOfNozzle")), 0);
  e.TCama = redondea(num(campo(status, "TempOfHotbed")), 0);
  if (total > actual && e.Estado == "printing") {
    const double unidad = total > 1'000'000 ? 60'000 : 60;
    e.Restante = truncar(redondea((total - actual) / unidad, 0));
  }
  if (e.Estado == "finish") {
    e.Pct = 100;
    e.Restante = 0;
  }
  return e;
}

std::string peticionElegoo(const std::string& mainboard, std::uint64_t id, std::int64_t segundos) {
  Json datos = {{"Cmd", 0},
                {"Data", Json::object()},
                {"From", 1},
                {"MainboardID", mainboard},
                {"RequestID", fmt::format("{:016x}", id)},
                {"TimeStamp", segundos}};
  Json j = {{"Data", std::move(datos)}, {"Id", ""}, {"Topic", "sdcp/request/" + mainboard}};
  return aTexto(j) + "\n";
}

asio::awaitable<Error> elegoo::sesion(Ctx ctx, const AlEstado& alEstado) {
  if (mainboard.empty()) {
    if (!c.Serie.empty()) {
      mainboard = c.Serie;
    } else {
      // The probe goes to the printer's own host whatever port the
      // WebSocket uses; an IPv6 host is written in brackets.
      std::string host = soloHost(hostPuerto(c.IP, 0, 3030));
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      std::string destino = host + ":" + std::to_string(puertoSondeo);
      auto r = co_await elegooPreguntar(ctx, destino, tiempos.sondeo);
      // Without an id the connection is tried anyway: the printer's first
      // status message may carry it.
      if (r && !r->empty()) mainboard = str(campo(r->front(), "MainboardID"));
    }
  }

  SesionWS s;
  s.url = "ws://" + hostPuerto(c.IP, c.Puerto, 3030) + "/websocket";
  s.latido = tiempos.latido;
  s.plazoLectura = tiempos.plazoLectura;
  s.peticion = [this] { return peticionNueva(mainboard); };
  s.mantener = [this] { return std::vector<std::string>{"ping", peticionNueva(mainboard)}; };
  s.alMensaje = [this, &alEstado](const Json& j) -> asio::awaitable<void> {
    const Json& status = statusDe(j);
    if (status.empty()) co_return;
    if (mainboard.empty()) mainboard = str(campo(j, "MainboardID"));
    Estado e = desdeElegoo(status);
    co_await alEstado(std::move(e));
  };
  co_return co_await sesionWS(ctx, s);
}

asio::awaitable<void> elegoo::Run(Ctx ctx, AlEstado alEstado) {
  Sesion s = [this](Ctx x, const AlEstado& a) { return sesion(x, a); };
  std::function<std::string(const Error&)> mensaje = familia.mensaje;
  co_await reconectar(ctx, reconexion, std::move(alEstado), std::move(s), std::move(mensaje));
}


namespace {

// Last in the identification: an open port decides.
asio::awaitable<std::optional<Encontrada>> reconocerElegoo(Ctx, const HostEscaneado& h, const OpcionesReconocer&) {
  const std::uint16_t p = primeroAbierto(h);
  if (p == 0) co_return std::nullopt;
  co_return registroEncontrada("elegoo", h.host, "Elegoo", h.puertoDeRegistro(p));
}

constexpr std::uint16_t kPuertosElegoo[] = {3030};

constexpr CampoFormulario kCamposElegoo[] = {kCampoIP};

Res<std::unique_ptr<Driver>> nuevoElegoo(const ImpCfg& c) {
  return std::make_unique<elegoo>(c);
}

}  // namespace

// Also found by its UDP identity probe (the search's Elegoo method).
const Familia elegoo::familia(
    "elegoo", "Elegoo Centauri Carbon y resina SDCP (Saturn 4 Ultra, Mars 5 Ultra) · beta", 3030,
    kCamposElegoo,
    {"Para la Centauri Carbon y las de resina SDCP (Saturn 4 Ultra, Mars 5 Ultra). Solo hace falta la "
     "IP. En pruebas.",
     "For the Centauri Carbon and SDCP resin printers (Saturn 4 Ultra, Mars 5 Ultra). Only the IP is "
     "needed. In testing."},
    "", Busqueda(kPuertosElegoo, reconocerElegoo, 5), nuevoElegoo, mensajeError);

}  // namespace fjdx
