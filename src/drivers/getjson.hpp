#pragma once
// The JSON GET of the families polled over HTTP.
#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>

#include "comun/json.hpp"
#include "red/contexto.hpp"

namespace fjdx {

struct ResultadoGet {
  int estado = 0;  // 0 when no answer came
  Error err;
};

// GET `url` with the shared client; headers set with a single value each. A
// status of 300 or more gives the error "HTTP <status>"; below 300 a
// non-empty body is decoded into *destino (when given), and a decoding
// failure is the error.
asio::awaitable<ResultadoGet> getJSON(Ctx ctx, std::string url,
                                      std::map<std::string, std::string> cabeceras,
                                      Json* destino);

}  // namespace fjdx
