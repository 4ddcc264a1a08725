/*
 * Makes one GET through the shared client and folds transport failures, refusing statuses and
 * undecodable bodies into one result, so callers need to test only its error.
 */
#include "drivers/getjson.hpp"

#include "red/http.hpp"

namespace fjdx {

asio::awaitable<ResultadoGet> getJSON(Ctx ctx, std::string url,
                                      std::map<std::string, std::string> cabeceras,
                                      Json* destino) {
  PeticionHTTP p;
  p.url = std::move(url);
  for (auto& [k, v] : cabeceras) p.cabeceras.emplace_back(k, v);
  auto r = co_await clienteHTTP().hacer(ctx, std::move(p));
  if (!r) co_return ResultadoGet{0, r.error()};
  int estado = r->estado;
  if (estado >= 300) co_return ResultadoGet{estado, Error::http(estado)};
  // An empty body below 300 is a success that leaves *destino as the caller made it.
  if (destino && !r->cuerpo.empty()) {
    auto j = leerJSON(r->cuerpo);
    if (!j) co_return ResultadoGet{estado, j.error()};
    *destino = std::move(*j);
  }
  co_return ResultadoGet{estado, Error()};
}

}  // namespace fjdx
