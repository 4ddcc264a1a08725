// Identification of a scanned host through the family table. Each family is
// recognised by what only it answers; a host with several services is
// reported once, as the family of the earliest turn that it matches.
#include "descubrir/identificar.hpp"

#include <algorithm>

#include "drivers/familia.hpp"

namespace fjdx {

namespace {

std::uint16_t desviado(const OpcionesBusqueda& op, std::uint16_t p) {
  auto it = op.desvios.find(p);
  return it == op.desvios.end() ? p : it->second;
}

// The rows the scan looks for, by turn (the table's order within a turn).
std::vector<const Familia*> porTurno() {
  int ultimo = 0;
  for (const Familia* f : familias()) ultimo = std::max(ultimo, f->busqueda.turno());
  std::vector<const Familia*> v;
  for (int t = 1; t <= ultimo; ++t)
    for (const Familia* f : familias())
      if (f->busqueda.reconocer() && f->busqueda.turno() == t) v.push_back(f);
  return v;
}

}  // namespace

std::vector<std::uint16_t> puertosEscaneo(const OpcionesBusqueda& op) {
  std::vector<std::uint16_t> v;
  for (const Familia* f : familias())
    for (std::uint16_t p : f->busqueda.puertos())
      if (std::uint16_t d = desviado(op, p); std::ranges::find(v, d) == v.end()) v.push_back(d);
  return v;
}

asio::awaitable<std::optional<Encontrada>> identificar(Ctx ctx, std::string host,
                                                       std::vector<std::uint16_t> abiertos,
                                                       const OpcionesBusqueda& op) {
  static const std::vector<const Familia*> orden = porTurno();
  std::vector<Reconocedor> hechos;
  HostEscaneado h;
  h.host = std::move(host);
  h.abiertos = std::move(abiertos);
  for (const Familia* f : orden) {
    const Reconocedor r = f->busqueda.reconocer();
    if (std::ranges::find(hechos, r) != hechos.end()) continue;  // shared, already asked
    h.puertos.clear();
    for (std::uint16_t p : f->busqueda.puertos()) h.puertos.push_back(desviado(op, p));
    if (std::ranges::none_of(h.puertos, [&](std::uint16_t p) { return h.abierto(p); })) continue;
    hechos.push_back(r);
    std::optional<Encontrada> e = co_await r(ctx, h, op.reconocer);
    if (!e) continue;
    if (const Familia* suya = familia(e->Tipo); suya && e->Nota.empty()) e->Nota = std::string(suya->nota);
    co_return e;
  }
  co_return std::nullopt;
}

}  // namespace fjdx
