#include "drivers/creality.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "comun/campos.hpp"
#include "comun/tiempo.hpp"
#include "comun/texto.hpp"
#include "drivers/mensajes.hpp"
#include "drivers/reconocer.hpp"
#include "drivers/sesion_ws.hpp"
#include "red/ws.hpp"

namespace fjdx {

namespace {

// The members this driver reads; anything else a printer sends is ignored.
constexpr std::array<const char*, 10> kSeguidos = {
    "state", "printProgress", "printLeftTime", "printFileName", "nozzleTemp",
    "bedTemp0", "layer", "TotalLayer", "deviceState", "err"};

std::string estadoCreality(int s) {
  switch (s) {
    case 1: return "printing";
    case 2: return "finish";
    case 3:
    case 4: return "failed";
    case 5: return "paused";
    default: return "idle";
  }
}

}  // namespace

Estado desdeCreality(const Json& raw) {
  Estado e;
  e.Estado = estadoCreality(truncar(num(campo(raw, "state"))));
  const double p = num(campo(raw, "printProgress"));
  // Some firmwares leave "state" out while printing; the machine's own state
  // 1 with a job part-way through says the same.
  if (e.Estado == "idle" && raw.is_object() && raw.contains("deviceState") &&
      truncar(num(campo(raw, "deviceState"))) == 1 && p > 0 && p < 100)
    e.Estado = "printing";
  e.Pct = limita(p);
  // Some firmware reports a negative time left; no time is left then.
  e.Restante = std::max(0, truncar(redondea(num(campo(raw, "printLeftTime")) / 60, 0)));
  e.Archivo = baseArchivo(str(campo(raw, "printFileName")));
  e.Capa = truncar(num(campo(raw, "layer")));
  e.Capas = truncar(num(campo(raw, "TotalLayer")));
  e.TBoq = redondea(num(campo(raw, "nozzleTemp")), 0);
  e.TCama = redondea(num(campo(raw, "bedTemp0")), 0);
  if (e.Estado == "finish") {
    e.Pct = 100;
    e.Restante = 0;
  }
  const Json& codigo = campo(mapa(campo(raw, "err")), "errcode");
  if (num(codigo) != 0) e.Error = "Error de la impresora " + str(codigo);
  return e;
}

std::string peticionParametros() {
  Json j = {{"method", "get"}, {"params", {{"ReqPrinterPara", 1}}}};
  return aTexto(j) + "\n";
}

std::string latidoCreality(const std::string& hora) {
  Json j = {{"ModeCode", "heart_beat"}, {"msg", hora}};
  return aTexto(j) + "\n";
}

asio::awaitable<Error> creality::sesion(Ctx ctx, const AlEstado& alEstado) {
  SesionWS s;
  s.url = "ws://" + hostPuerto(c.IP, c.Puerto, 9999) + "/";
  s.latido = tiempos.latido;
  s.plazoLectura = tiempos.plazoLectura;
  s.peticion = peticionParametros;
  // The printer drops a connection that stays quiet on our side.
  s.mantener = [] { return std::vector<std::string>{latidoCreality(horaLocal("%Y-%m-%d %H:%M:%S"))}; };
  s.alMensaje = [this, &alEstado](const Json& j) -> asio::awaitable<void> {
    bool alguno = false;
    for (const char* k : kSeguidos) {
      auto it = j.find(k);
      if (it == j.end()) continue;
      raw[k] = *it;  // replaced whole, nested objects included
      alguno = true;
    }
    if (!alguno) co_return;
    Estado e = desdeCreality(raw);
    co_await alEstado(std::move(e));
  };
  co_return co_await sesionWS(ctx, s);
}

asio::awaitable<void> creality::Run(Ctx ctx, AlEstado alEstado) {
  raw = Json::object();
  Sesion s = [this](Ctx x, const AlEstado& a) { return sesion(x, a); };
  std::function<std::string(const Error&)> mensaje = familia.mensaje;
  co_await reconectar(ctx, reconexion, std::move(alEstado), std::move(s), std::move(mensaje));
}

bool leerAvisoCreality(std::string_view mensaje, Encontrada& e) {
  auto j = leerJSON(mensaje);
  if (!j || !j->is_object()) return false;
  if (!j->contains("printProgress") && !j->contains("nozzleTemp") && !j->contains("model")) return false;
  const std::string modelo = str(campo(*j, "model"));
  // Trimmed before the fallback, so a blank host name still gives a name.
  const std::string nombre = recortar(str(campo(*j, "hostname")));
  e.Nombre = nombre.empty() ? recortar("Creality " + modelo) : nombre;
  e.Modelo = modelo;
  return true;
}


namespace {

// Opens ws://host:<its port>/ (op.conexionWS at most), asks for the
// printer's parameters and waits op.escuchaWS for an object with
// "printProgress", "nozzleTemp" or "model". A host that accepts the
// handshake is reported as a Creality printer even if it never answers; one
// that does not is no printer.
asio::awaitable<std::optional<Encontrada>> reconocerCreality(Ctx ctx, const HostEscaneado& h,
                                                             const OpcionesReconocer& op) {
  const std::uint16_t puerto = primeroAbierto(h);
  if (puerto == 0) co_return std::nullopt;
  std::string dir = h.host.find(':') != std::string::npos ? "[" + h.host + "]" : h.host;
  Ctx marcado = Contexto::conPlazo(ctx, op.conexionWS);
  auto con = co_await wsConectar(marcado, "ws://" + dir + ":" + std::to_string(puerto) + "/");
  marcado->cancelar();
  if (!con) co_return std::nullopt;
  ConexionWS& ws = **con;

  // The parameter request, without the driver's line feed; a failed send
  // only means no answer will come.
  std::string pedido = R"({"method":"get","params":{"ReqPrinterPara":1}})";
  (void)co_await ws.enviar(ctx, std::move(pedido));

  Encontrada e = registroEncontrada("creality", h.host, "Creality (K1/K2/Ender-3 V3)", h.puertoDeRegistro(puerto));
  const auto fin = std::chrono::steady_clock::now() + op.escuchaWS;
  for (;;) {
    auto resta = std::chrono::ceil<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
    if (resta <= 0ms) break;
    auto m = co_await ws.leer(ctx, resta);
    if (!m) break;
    if (leerAvisoCreality(*m, e)) break;
  }
  co_await ws.cerrar();
  co_return e;
}

constexpr std::uint16_t kPuertosCreality[] = {9999};

constexpr CampoFormulario kCamposCreality[] = {kCampoIP};

Res<std::unique_ptr<Driver>> nuevoCreality(const ImpCfg& c) {
  return std::make_unique<creality>(c);
}

}  // namespace

const Familia creality::familia(
    "creality", "Creality de serie (K1, K1C, K1 Max, K2 Plus, Ender-3 V3, Hi) · beta", 9999, kCamposCreality,
    {"Para el firmware de serie (K1, K1C, K1 Max, K2 Plus, Ender-3 V3, Hi). Solo hace falta la IP, sin "
     "contraseña. Función en pruebas.",
     "For the stock firmware (K1, K1C, K1 Max, K2 Plus, Ender-3 V3, Hi). Only the IP is needed, no "
     "password. A feature in testing."},
    "", Busqueda(kPuertosCreality, reconocerCreality, 3), nuevoCreality, mensajeError);

}  // namespace fjdx
