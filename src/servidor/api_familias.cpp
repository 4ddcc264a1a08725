// "/api/familias": the family table as the page builds its settings form
// from it. The table is constant, so its JSON is made once.
#include "drivers/familia.hpp"
#include "servidor/api.hpp"
#include "servidor/respuestas.hpp"

namespace fjdx {

namespace {

JsonO bilingue(const Bilingue& t) { return JsonO{{"es", t.es}, {"en", t.en}}; }

}  // namespace

JsonO familiasJson() {
  JsonO lista = JsonO::array();
  for (const Familia* f : fjdx::familias()) {
    JsonO campos = JsonO::array();
    for (const CampoFormulario& c : f->campos)
      campos.push_back(JsonO{{"clave", c.clave}, {"etiqueta", bilingue(c.etiqueta)}, {"ejemplo", c.ejemplo}});
    lista.push_back(JsonO{{"id", f->id},
                          {"nombre", f->nombre},
                          {"puerto", f->puerto},
                          {"campos", std::move(campos)},
                          {"ayuda", bilingue(f->ayuda)}});
  }
  return JsonO{{"familias", std::move(lista)}};
}

namespace api {

asio::awaitable<RespuestaCtl> familias(App&, const PeticionCtl&) {
  static const RespuestaCtl r = responder(200, familiasJson());
  co_return r;
}

}  // namespace api

}  // namespace fjdx
