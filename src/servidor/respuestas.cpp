/*
 * Builds the API's answers and reads its request bodies. The JSON answers, errors included, all go
 * through comoJSON, which sets their shared headers.
 */
#include "servidor/respuestas.hpp"

#include "comun/texto.hpp"

namespace fjdx {

namespace {

RespuestaCtl comoJSON(int estado, std::string cuerpo) {
  cuerpo += '\n';
  return RespuestaCtl{estado,
                      {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}},
                      std::move(cuerpo)};
}

}  // namespace

RespuestaCtl responder(int estado, const JsonO& valor) { return comoJSON(estado, aTexto(valor)); }
RespuestaCtl responder(int estado, const Json& valor) { return comoJSON(estado, aTexto(valor)); }

RespuestaCtl fallo(const Error& err) {
  return responder(400, JsonO{{"error", capitalizar(err.texto())}});
}

RespuestaCtl texto(int estado, std::string tipo, std::string cuerpo) {
  return RespuestaCtl{estado, {{"Content-Type", std::move(tipo)}}, std::move(cuerpo)};
}

Res<Json> leerCuerpo(const PeticionCtl& r) {
  // The flag is tested too because an oversized body is left out of the request, so its size alone
  // would look acceptable.
  if (r.cuerpoExcedido || r.cuerpo.size() > kMaxCuerpoAPI)
    return falla("el cuerpo de la petición supera 1 MiB");
  return leerValor(r.cuerpo);
}

}  // namespace fjdx
