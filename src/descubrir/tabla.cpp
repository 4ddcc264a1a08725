// The merge table and the order of a search's result.
#include <algorithm>
#include <tuple>

#include "descubrir/descubrir.hpp"

namespace fjdx {

void TablaEncontradas::agregar(Encontrada e) {
  std::string clave = e.IP + "|" + e.Tipo;
  std::lock_guard lk(mu_);
  auto it = t_.find(clave);
  // A printer seen by its own announcement carries its serial number; the
  // port scan's sighting of the same printer must not wipe it out.
  if (it != t_.end() && !it->second.Serie.empty() && e.Serie.empty()) return;
  t_.insert_or_assign(std::move(clave), std::move(e));
}

std::vector<Encontrada> TablaEncontradas::lista() const {
  std::vector<Encontrada> v;
  {
    std::lock_guard lk(mu_);
    v.reserve(t_.size());
    for (const auto& [k, e] : t_) v.push_back(e);
  }
  std::ranges::sort(v, antesEnLista);
  return v;
}

bool antesEnLista(const Encontrada& a, const Encontrada& b) {
  auto ia = ipv4De(a.IP), ib = ipv4De(b.IP);
  if (ia && ib) return std::tie(*ia, a.Tipo) < std::tie(*ib, b.Tipo);
  if (ia || ib) return ia.has_value();  // IPv4 records first
  return std::tie(a.IP, a.Tipo) < std::tie(b.IP, b.Tipo);
}

}  // namespace fjdx
