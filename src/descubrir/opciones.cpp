/*
 * Supplies the search options: one shared default set, or a fresh one with the values of a JSON
 * text laid over it. The first bad value ends the reading with an error, so half-filled options
 * are never returned.
 */
#include "descubrir/opciones.hpp"

#include "comun/json.hpp"

namespace fjdx {

const OpcionesBusqueda& opcionesBusqueda() {
  static const OpcionesBusqueda op;
  return op;
}

Res<OpcionesBusqueda> opcionesDePrueba(std::string_view texto) {
  auto j = leerJSON(texto);
  if (!j) return falla(j.error());
  if (!j->is_object()) return falla("FJDX_BUSQUEDA_PRUEBA: se esperaba un objeto JSON");
  OpcionesBusqueda op;
  // Three outcomes: an error, nullopt for an absent key, or the list, which may be empty. Callers
  // test the outer Res before the optional.
  auto textos = [&](const char* clave) -> Res<std::optional<std::vector<std::string>>> {
    const Json* v = buscarClave(*j, clave);
    if (!v) return std::nullopt;
    if (!v->is_array()) return falla(std::string("FJDX_BUSQUEDA_PRUEBA: \"") + clave + "\" no es una lista");
    std::vector<std::string> l;
    for (const auto& e : *v) {
      if (!e.is_string()) return falla(std::string("FJDX_BUSQUEDA_PRUEBA: \"") + clave + "\" lleva algo que no es texto");
      l.push_back(e.get<std::string>());
    }
    return l;
  };
  auto ssdp = textos("ssdp");
  if (!ssdp) return falla(ssdp.error());
  if (*ssdp) op.destinosSSDP = **ssdp;
  auto redes = textos("redes");
  if (!redes) return falla(redes.error());
  if (*redes) {
    // Set before the loop, so an empty "redes" list gives no networks, which differs from the
    // absent value.
    op.redes.emplace();
    for (const auto& r : **redes) {
      auto ip = ipv4De(r);
      if (!ip) return falla("FJDX_BUSQUEDA_PRUEBA: red no válida: " + r);
      op.redes->push_back(*ip);
    }
  }
  if (Error e = leerTexto(*j, "elegoo", op.destinoElegooTodos)) return falla(e);
  return op;
}

}  // namespace fjdx
