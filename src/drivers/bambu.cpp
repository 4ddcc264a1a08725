#include "drivers/bambu.hpp"
#include "drivers/mensajes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>

#include "comun/texto.hpp"
#include "comun/campos.hpp"
#include "red/espera.hpp"
#include "red/guardian.hpp"

namespace fjdx {

namespace {

// Printers with two nozzles (H2D and later) may report the idle nozzle in
// "nozzle_temper". Their "device"."extruder" block lists each nozzle with its
// id and a packed "temp" (target in the high 16 bits, current in the low 16),
// and names the active one in bits 4-7 of "state". Nothing when the block is
// missing or names no nozzle it lists.
std::optional<double> boquillaActiva(const Json& raw) {
  const Json& ext = mapa(campo(mapa(campo(raw, "device")), "extruder"));
  const Json& info = campo(ext, "info");
  const Json& estado = campo(ext, "state");
  if (!info.is_array() || estado.is_null()) return std::nullopt;
  const auto bits = [](const Json& v) {
    return static_cast<std::uint32_t>(std::clamp(std::trunc(num(v)), 0.0, 4294967295.0));
  };
  const std::uint32_t activa = (bits(estado) >> 4) & 0xF;
  for (const Json& b : info) {
    const Json& id = campo(b, "id");
    const Json& temp = campo(b, "temp");
    if (!b.is_object() || id.is_null() || temp.is_null() || num(id) != activa) continue;
    return static_cast<double>(bits(temp) & 0xFFFF);
  }
  return std::nullopt;
}

}  // namespace

bool estadoConocidoBambu(const Json& raw) { return !campo(raw, "gcode_state").is_null(); }

Estado desdeBambu(const Json& raw) {
  Estado e;
  const std::string g = mayusculas(str(campo(raw, "gcode_state")));
  if (g == "RUNNING" || g == "PREPARE" || g == "SLICING") e.Estado = "printing";
  else if (g == "PAUSE") e.Estado = "paused";
  else if (g == "FINISH") e.Estado = "finish";
  else if (g == "FAILED") e.Estado = "failed";
  else e.Estado = "idle";

  const bool fin = e.Estado == "finish";
  e.Pct = fin ? 100 : limita(num(campo(raw, "mc_percent")));
  e.Restante = fin ? 0 : truncar(num(campo(raw, "mc_remaining_time")));
  e.Archivo = str(campo(raw, "subtask_name"));
  if (e.Archivo.empty()) e.Archivo = baseArchivo(str(campo(raw, "gcode_file")));
  e.Capa = truncar(num(campo(raw, "layer_num")));
  e.Capas = truncar(num(campo(raw, "total_layer_num")));
  e.TBoq = redondea(boquillaActiva(raw).value_or(num(campo(raw, "nozzle_temper"))), 0);
  e.TCama = redondea(num(campo(raw, "bed_temper")), 0);
  const double codigo = num(campo(raw, "print_error"));
  if (codigo != 0 && e.Estado != "idle" && !fin) {
    // A whole number in hexadecimal; a negative one keeps its sign.
    const auto n = static_cast<long long>(std::trunc(std::clamp(codigo, -9.2e18, 9.2e18)));
    e.Error = fmt::format("Error de la impresora {:X}", n);
  }
  return e;
}

std::string mensajeErrorBambu(const Error& err) {
  if (err.es(errCodigo()))
    return "Código de acceso incorrecto. Míralo en la pantalla de la impresora (Ajustes › WLAN/Red) y "
           "vuelve a ponerlo.";
  if (err && (err.fallo() == Fallo::rechazada || contiene(err.texto(), "connection refused")))
    return "La impresora no deja conectarse. Activa el «Modo LAN» (y en firmwares nuevos el «Modo "
           "desarrollador») en Ajustes › Red.";
  return mensajeError(err);
}

std::string_view pushall() {
  return R"({"pushing":{"sequence_id":"0","command":"pushall","version":1,"push_target":1}})";
}

bool mezclarBambu(Json& raw, std::string_view carga) {
  auto j = leerJSON(carga);
  if (!j || !j->is_object()) return false;
  const Json& print = campo(*j, "print");
  if (!print.is_object()) return false;
  if (raw.size() + print.size() > kMaxClavesBambu) raw = Json::object();
  for (const auto& [k, v] : print.items()) raw[k] = v;
  return true;
}

std::string bambu::temaInforme() const { return "device/" + mayusculas(recortar(c.Serie)) + "/report"; }
std::string bambu::temaPeticion() const { return "device/" + mayusculas(recortar(c.Serie)) + "/request"; }

namespace {

// The client identifier needs only to differ between sessions, not to be
// unguessable: the ordinary generator does.
std::uint32_t aleatorio32() {
  thread_local std::mt19937 g{std::random_device{}()};
  return static_cast<std::uint32_t>(g());
}

// Pings and full-status requests until the session ends; both timers count
// from the start of the session. Write failures are left to the listener,
// which sees the broken connection.
asio::awaitable<void> guardarSesion(Ctx ctx, std::shared_ptr<mqttCliente> cli, std::string tema,
                                    TiemposBambu t) {
  using Reloj = std::chrono::steady_clock;
  const auto inicio = Reloj::now();
  auto proxPing = inicio + t.ping;
  auto proxPushall = inicio + t.pushall;
  for (;;) {
    const auto proximo = std::min(proxPing, proxPushall);
    if (!co_await espera(ctx, proximo - Reloj::now())) co_return;
    const auto ahora = Reloj::now();
    if (ahora >= proxPing) {
      co_await cli->ping(ctx);
      proxPing += t.ping;
    }
    if (ahora >= proxPushall) {
      co_await cli->publicar(ctx, tema, pushall());
      proxPushall += t.pushall;
    }
  }
}

}  // namespace

asio::awaitable<Error> bambu::sesion(Ctx ctx, const AlEstado& alEstado) {
  OpcionesMQTT o{
      .direccion = hostPuerto(c.IP, c.Puerto, 8883),
      .clienteID = fmt::format("fjdx-{:08x}", aleatorio32()),
      .usuario = "bblp",
      .clave = c.Codigo,
      .tls = true,
      .limite = tiempos.conexion,
      .tiempos = tiempos.mqtt,
  };
  auto r = co_await mqttConectar(ctx, std::move(o));
  // The broker's refusal of "bblp" and the code is the family's wrong code.
  if (!r) co_return r.error().es(errCredencialesMQTT()) ? errCodigo() : r.error();
  std::shared_ptr<mqttCliente> cli = std::move(*r);

  if (Error e = co_await cli->suscribir(ctx, temaInforme())) {
    co_await cli->cerrar();
    co_return e;
  }
  co_await cli->publicar(ctx, temaPeticion(), pushall());  // a failure shows up when listening

  ManejadorMQTT informe = [this, &alEstado](std::string, std::string carga) -> asio::awaitable<void> {
    // A partial report that comes before any report with the state (after a
    // reconnect it may beat the answer to our full-status request) would
    // read as idle: nothing is said until the state is known.
    if (!mezclarBambu(raw, carga) || !estadoConocidoBambu(raw)) co_return;
    Estado e = desdeBambu(raw);
    co_await alEstado(std::move(e));
  };
  Lector leer = [&]() { return cli->escuchar(ctx, informe); };
  Guardian guardar = [cli, tema = temaPeticion(), t = tiempos](Ctx g) {
    return guardarSesion(std::move(g), cli, tema, t);
  };
  Error err = co_await conGuardian(ctx, std::move(leer), std::move(guardar));
  co_await cli->cerrar();
  co_return err;
}

asio::awaitable<void> bambu::Run(Ctx ctx, AlEstado alEstado) {
  raw = Json::object();  // a restarted driver remembers nothing
  Sesion s = [this](Ctx c, const AlEstado& a) { return sesion(std::move(c), a); };
  std::function<std::string(const Error&)> mensaje = familia.mensaje;
  co_await reconectar(ctx, tiempos.reconexion, std::move(alEstado), std::move(s), std::move(mensaje));
}


namespace {

constexpr CampoFormulario kCamposBambu[] = {
    kCampoIP, kCampoSerie, {"codigo", {"Código de acceso", "Access code"}, "12345678"}};

Res<std::unique_ptr<Driver>> nuevoBambu(const ImpCfg& c) {
  if (c.Serie.empty() || c.Codigo.empty()) return falla("faltan el número de serie o el código de acceso");
  return std::make_unique<bambu>(c);
}

}  // namespace

// Found by its own SSDP announcement, not by the port scan.
const Familia bambu::familia(
    "bambu", "Bambu Lab (X1, P1P, P1S, P2S, A1, A1 mini, H2D)", 8883, kCamposBambu,
    {"La IP y el código de acceso están en la pantalla de la impresora, en <b>Ajustes › WLAN</b> (o "
     "<b>Red</b>). El número de serie, en <b>Ajustes › Dispositivo</b> o en <b>Bambu Studio › "
     "Dispositivo</b>. Si no conecta, activa el <b>Modo solo LAN</b> y, en firmwares nuevos, el <b>Modo "
     "desarrollador</b>.",
     "The IP and the access code are on the printer's screen, under <b>Settings › WLAN</b> (or "
     "<b>Network</b>). The serial number is under <b>Settings › Device</b> or in <b>Bambu Studio › "
     "Device</b>. If it doesn't connect, turn on <b>LAN Only Mode</b> and, on newer firmware, "
     "<b>Developer Mode</b>."},
    "", Busqueda::sinEscaneo(), nuevoBambu, mensajeErrorBambu);

}  // namespace fjdx
