#pragma once
// NubeAPI: how the connector engine and the application reach the workshop's
// site, in the site's own documents: a printer's status, the production plan,
// the progress of an order in production, and the workshop's printers. The
// site client (Nube) implements it and alone knows the documents' names,
// keys and addresses; tests put a fake in its place.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "comun/tipos.hpp"
#include "red/contexto.hpp"

namespace fjdx {

using Instante = std::chrono::system_clock::time_point;

// A printer's status as the site keeps it, one document per printer.
struct EstadoImpresora {
  std::string imp;   // the printer's id in the workshop
  std::string tipo;  // its family
  Estado estado;
  Instante cuando;
};

// A printer's entry in the production plan: the order it works for and the
// piece, as the site words it ("3 × caja").
struct EntradaPlan {
  std::string pedido;  // may be empty: a piece without an order
  std::string pieza;
  bool operator==(const EntradaPlan&) const = default;
};
// The production plan, by printer id. A printer without an entry has none.
using Plan = std::map<std::string, EntradaPlan>;

// What a printer reports about the order it produces.
struct AvancePedido {
  std::string imp, impNombre;  // the printer's id and name
  std::string pieza;
  double pct = 0;  // 100 once finished
  int restante = 0;
  Instante cuando;
};

// The outcome of an order update. An order that is not in production is
// left as it is, and that is no error.
struct ResultadoPedido {
  Error pedido;       // reading or writing the order's document failed
  Error seguimiento;  // the order was written, but its tracking record was not
};

// One of the workshop's printers as the site lists it.
struct ImpresoraTaller {
  std::string id, nombre;
  bool operator==(const ImpresoraTaller&) const = default;
};

class NubeAPI {
 public:
  virtual ~NubeAPI() = default;
  // Stores the printer's status (insert or replace).
  virtual asio::awaitable<Error> SubirEstado(Ctx ctx, EstadoImpresora e) = 0;
  // The production plan; a site without one has an empty plan.
  virtual asio::awaitable<Res<Plan>> LeerPlan(Ctx ctx) = 0;
  // Records the progress on the order `pedido` while it is in production,
  // then reseals the customer's tracking record of it.
  virtual asio::awaitable<ResultadoPedido> ActualizarPedido(Ctx ctx, std::string pedido, AvancePedido a) = 0;
  // The workshop's printers (the last 200 listed with an id).
  virtual asio::awaitable<Res<std::vector<ImpresoraTaller>>> ImpresorasTaller(Ctx ctx) = 0;
};

// The address a notification opens: the site's production page, or "" when
// the site is not known.
std::string enlaceProduccion(std::string_view site);

}  // namespace fjdx
