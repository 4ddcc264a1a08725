// "/api/familias": the family table as the page builds its settings form
// from it. The table is constant, so its JSON is made once.
#include "drivers/familia.hpp"
#include "servidor/api.hpp"
#include "servidor/respuestas.hpp"

namespace fjdx {

namespace {

JsonO bilingue(const Bilingue& t) {
  JsonO o = JsonO::object();
  o["es"] = t.es;
  o["en"] = t.en;
  return o;
}

}  // namespace

JsonO familiasJson() {
  JsonO lista = JsonO::array();
  for (const Familia* f : fjdx::familias()) {
    JsonO& o = lista.emplace_back(JsonO::object());
    o["id"] = f->id;
    o["nombre"] = f->nombre;
    o["puerto"] = f->puerto;
    JsonO& campos = o["campos"] = JsonO::array();
    for (const CampoFormulario& c : f->campos) {
      JsonO& k = campos.emplace_back(JsonO::object());
      k["clave"] = c.clave;
      k["etiqueta"] = bilingue(c.etiqueta);
      k["ejemplo"] = c.ejemplo;
    }
    o["ayuda"] = bilingue(f->ayuda);
  }
  JsonO j = JsonO::object();
  j["familias"] = std::move(lista);
  return j;
}

namespace api {

asio::awaitable<RespuestaCtl> familias(App&, const PeticionCtl&) {
  static const RespuestaCtl r = responder(200, familiasJson());
  co_return r;
}

}  // namespace api

}  // namespace fjdx
