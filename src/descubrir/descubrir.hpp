#pragma once
// Descubrir: the network search. Three methods run side by side (the Bambu
// Lab SSDP search, the Elegoo UDP probe and the port scan with
// identification); their findings are merged into one list without
// duplicates and ordered by address.
//
// No error leaves a search: a method that cannot open its socket or reach
// anything reports nothing, and the others' findings still come back. When
// the context ends, each method stops early and the run returns what had been
// found by then. A run takes as long as its slowest method; the caller's
// context is its only limit.
//
// io thread only (every method runs on the context's io_context).
#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "comun/tipos.hpp"
#include "descubrir/opciones.hpp"
#include "descubrir/redes.hpp"
#include "red/contexto.hpp"

namespace fjdx {

// The merge table: one record per address and type id ("ip|tipo"). Among
// records with the same key the one added last wins, except that a record
// without a serial number never replaces one that has one. Safe from any
// thread (one lock, held for the look-up and the store only).
class TablaEncontradas {
 public:
  void agregar(Encontrada e);
  // Every record, ordered with antesEnLista.
  std::vector<Encontrada> lista() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Encontrada> t_;
};

// The order of a search's result: records with IPv4 addresses first, by
// address compared numerically and then by type id; then the records whose
// address is not IPv4 (a printer's own reply may name one), by address text
// and then type id. A strict weak order, so any sort may use it.
bool antesEnLista(const Encontrada& a, const Encontrada& b);

// Runs the three methods on `redes` (redesLocales() when absent; a given list
// is used as it is, even empty) and returns the merged, ordered list.
asio::awaitable<std::vector<Encontrada>> Descubrir(Ctx ctx, std::optional<std::vector<Red>> redes,
                                                   const OpcionesBusqueda& op);
asio::awaitable<std::vector<Encontrada>> Descubrir(Ctx ctx, std::optional<std::vector<Red>> redes);

}  // namespace fjdx
