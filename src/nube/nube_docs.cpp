// Authorised requests to the project's REST interface, and what is built on
// them: the documents (GetDoc, PutDoc), the customer's tracking record
// (Sellar), and the site's documents as the engine and the application see
// them: a printer's status, the plan, an order's progress, the workshop's
// printers.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "comun/texto.hpp"
#include "comun/campos.hpp"
#include "comun/tiempo.hpp"
#include "nube/crypto_pool.hpp"
#include "nube/nube.hpp"
#include "seg/seguimiento.hpp"

namespace fjdx {

namespace {

// Insert, or replace the row with the same key; send no row back.
constexpr const char* kPreferUpsert = "resolution=merge-duplicates,return=minimal";

void ponerCabecera(Cabeceras& cs, const std::string& nombre, const std::string& valor) {
  for (auto& [n, v] : cs)
    if (minusculas(n) == minusculas(nombre)) {
      v = valor;
      return;
    }
  cs.emplace_back(nombre, valor);
}

// The refusal's text: the REST interface explains itself in "message".
Error errorDelSitio(int estado, std::string_view cuerpo) {
  std::string m;
  if (auto j = leerValor(cuerpo); j && j->is_object()) (void)leerTexto(*j, "message", m);
  return Error::http(estado, m.empty() ? std::string() : acotar(m));
}

Error respuestaInesperada(std::string_view que) {
  return Error::nuevo(fmt::format("respuesta inesperada de tu web: {}", que));
}

Json documentoEstado(const EstadoImpresora& d) {
  const Estado& e = d.estado;
  return Json{{"estado", e.Estado},     {"pct", e.Pct},       {"restante", e.Restante},
              {"archivo", e.Archivo},   {"error", e.Error},   {"capa", e.Capa},
              {"capas", e.Capas},       {"tBoquilla", e.TBoq}, {"tCama", e.TCama},
              {"tipo", d.tipo},         {"actualizado", rfc3339(d.cuando)}};
}

// The order with the printer's progress merged into its "impresion" (the
// keys the connector does not own are kept).
void anotarAvance(Json& pedido, const AvancePedido& a) {
  const std::string cuando = rfc3339(a.cuando);
  Json imp = pedido["impresion"].is_object() ? pedido["impresion"] : Json::object();
  imp["imp"] = a.imp;
  imp["impNombre"] = a.impNombre;
  imp["pieza"] = a.pieza;
  imp["pct"] = a.pct;
  imp["restante"] = a.restante;
  imp["real"] = true;
  imp["actualizado"] = cuando;
  pedido["impresion"] = std::move(imp);
  pedido["actualizado"] = cuando;
}

}  // namespace

std::string codificarConsulta(std::string_view d) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(d.size() * 3);
  for (unsigned char c : d) {
    bool libre = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (libre) {
      s += char(c);
    } else if (c == ' ') {
      s += '+';
    } else {
      s += '%';
      s += kHex[c >> 4];
      s += kHex[c & 15];
    }
  }
  return s;
}

asio::awaitable<Error> Nube::peticion(Ctx ctx, std::string metodo, std::string ruta, const Json* enviar,
                                      Cabeceras extra, Json* destino, bool repetible) {
  auto acc = co_await acceso(ctx);
  if (!acc) co_return acc.error();

  PeticionHTTP p;
  p.metodo = std::move(metodo);
  p.url = URL + ruta;
  p.cabeceras = {{"apikey", Key}, {"Authorization", "Bearer " + *acc}, {"Content-Type", "application/json"}};
  for (const auto& [n, v] : extra) ponerCabecera(p.cabeceras, n, v);
  if (enviar) p.cuerpo = aTexto(*enviar);
  p.repetible = repetible;

  auto r = co_await http_.hacer(ctx, std::move(p));
  if (!r) co_return r.error();

  if (r->estado == 401) {
    // The project no longer accepts this token: the next request refreshes
    // first. A token that another task has refreshed meanwhile is kept.
    std::lock_guard l(mu);
    if (access_ == *acc) access_.clear();
  }
  if (r->estado < 300) {
    if (destino && !r->cuerpo.empty()) {
      auto v = leerValor(r->cuerpo);
      if (!v) co_return v.error();
      *destino = std::move(*v);
    }
    co_return Error();
  }
  co_return errorDelSitio(r->estado, r->cuerpo);
}

asio::awaitable<Res<std::optional<Json>>> Nube::GetDoc(Ctx ctx, std::string id) {
  Json filas;
  Error e = co_await peticion(ctx, "GET", "/rest/v1/docs?select=data&id=eq." + codificarConsulta(id), nullptr,
                              Cabeceras(), &filas);
  if (e) co_return falla(e);
  // An empty answer has no rows. Every row must be {"data": object}; a null
  // row or data reads as an empty document.
  if (filas.is_null()) co_return std::nullopt;
  if (!filas.is_array()) co_return falla(respuestaInesperada("se esperaba una lista de documentos"));
  std::optional<Json> primero;
  for (const auto& fila : filas) {
    Json data = Json::object();
    if (fila.is_object()) {
      if (const Json* d = buscarClave(fila, "data"); d && !d->is_null()) {
        if (!d->is_object()) co_return falla(respuestaInesperada("el documento no es un objeto"));
        data = *d;
      }
    } else if (!fila.is_null()) {
      co_return falla(respuestaInesperada("una fila no es un objeto"));
    }
    if (!primero) primero = std::move(data);
  }
  co_return primero;
}

asio::awaitable<Error> Nube::PutDoc(Ctx ctx, std::string id, Json v) {
  Json fila = {{"user_id", uid()}, {"id", std::move(id)}, {"data", std::move(v)}};
  Cabeceras prefer{{"Prefer", kPreferUpsert}};
  // An upsert of the whole document: sending it twice stores it once.
  co_return co_await peticion(ctx, "POST", "/rest/v1/docs?on_conflict=user_id,id", &fila, std::move(prefer),
                              nullptr, true);
}

// Not a coroutine of its own: PutDoc's frame holds everything it needs.
asio::awaitable<Error> Nube::SubirEstado(Ctx ctx, EstadoImpresora e) {
  return PutDoc(std::move(ctx), "e-" + e.imp, documentoEstado(e));
}

asio::awaitable<Res<Plan>> Nube::LeerPlan(Ctx ctx) {
  auto doc = co_await GetDoc(ctx, "x-prod");
  if (!doc) co_return falla(doc.error());
  Plan plan;
  if (!*doc) co_return plan;
  for (const auto& [imp, e] : mapa(campo(**doc, "imps")).items()) {
    if (!e.is_object()) continue;
    plan[imp] = EntradaPlan{str(campo(e, "o")), str(campo(e, "u")) + " × " + str(campo(e, "n"))};
  }
  co_return plan;
}

asio::awaitable<ResultadoPedido> Nube::ActualizarPedido(Ctx ctx, std::string id, AvancePedido a) {
  auto doc = co_await GetDoc(ctx, id);
  if (!doc) co_return ResultadoPedido{doc.error(), {}};
  if (!*doc || str(campo(**doc, "estado")) != "fabricando") co_return ResultadoPedido{};
  Json pedido = std::move(**doc);
  anotarAvance(pedido, a);
  if (Error e = co_await PutDoc(ctx, std::move(id), pedido)) co_return ResultadoPedido{e, {}};
  Error sello = co_await Sellar(ctx, std::move(pedido));
  co_return ResultadoPedido{{}, std::move(sello)};
}

asio::awaitable<Res<std::vector<ImpresoraTaller>>> Nube::ImpresorasTaller(Ctx ctx) {
  auto doc = co_await GetDoc(ctx, "ajustes");
  if (!doc) co_return falla(doc.error());
  std::vector<ImpresoraTaller> imps;
  if (!*doc) co_return imps;
  for (const auto& e : ultimos(campo(**doc, "impresoras"), 200)) {
    if (!e.is_object()) continue;
    std::string id = str(campo(e, "id"));  // a numeric id becomes its text
    if (id.empty()) continue;
    imps.push_back(ImpresoraTaller{std::move(id), str(campo(e, "nombre"))});
  }
  co_return imps;
}

std::string enlaceProduccion(std::string_view site) {
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);
  if (site.empty()) return "";
  return std::string(site) + "/app.html#prod";
}

asio::awaitable<Error> Nube::Sellar(Ctx ctx, Json pedido) {
  std::string codigo = str(campo(pedido, "code"));
  if (codigo.empty()) co_return Error();
  JsonO registro = camposCliente(pedido);
  std::string id = segID(codigo);

  // The key depends only on the code: derived once (60,000 rounds of
  // PBKDF2, on the worker, never on the io thread), then kept.
  Res<std::string> clave;
  if (auto guardada = claves_.buscar(codigo)) {
    clave = std::move(*guardada);
  } else {
    auto derivar = [codigo, id] { return segClave(codigo, id); };
    clave = co_await fueraDelHilo(std::move(derivar));
    if (ctx->terminado()) co_return ctx->error();
    if (!clave) co_return clave.error();
    claves_.guardar(codigo, *clave);
  }
  auto s = segCifrar(id, *clave, registro);
  OPENSSL_cleanse(clave->data(), clave->size());
  if (!s) co_return s.error();

  Json fila = {{"id", s->id}, {"user_id", uid()}, {"iv", s->iv}, {"ct", s->ct}};
  Cabeceras prefer{{"Prefer", kPreferUpsert}};
  co_return co_await peticion(ctx, "POST", "/rest/v1/seguimiento?on_conflict=id", &fila, std::move(prefer),
                              nullptr, true);
}

}  // namespace fjdx
