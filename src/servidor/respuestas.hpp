#pragma once
// The forms of the control API's answers and the one rule its request bodies
// are read by. All pure; never throw.
//
//  - responder: the status given, "Content-Type: application/json;
//    charset=utf-8", "Cache-Control: no-store", body the compact JSON and a
//    newline. Invalid UTF-8 in a text is replaced, never fatal.
//  - fallo: 400 {"error": the error's text with its first character in upper
//    case}.
//  - leerCuerpo: one JSON value from the start of the body (whatever follows
//    it is ignored), at most 1 MiB; a larger body or one that is not JSON is
//    a decoding failure with the decoder's Spanish text. Records are then
//    read from the value by the tolerant rule of comun/json.hpp (keys matched
//    without regard to case, unknown keys ignored, a mistyped value an error).
#include <cstddef>
#include <string>

#include "comun/json.hpp"
#include "comun/tipos.hpp"
#include "servidor/servidor_http.hpp"

namespace fjdx {

constexpr std::size_t kMaxCuerpoAPI = 1 << 20;

RespuestaCtl responder(int estado, const JsonO& valor);
RespuestaCtl responder(int estado, const Json& valor);
RespuestaCtl fallo(const Error& err);
// A fixed text with its own content type.
RespuestaCtl texto(int estado, std::string tipo, std::string cuerpo);

Res<Json> leerCuerpo(const PeticionCtl& r);
// The body read into a record with desdeJson (ImpCfg, …).
template <class T>
Error leerCuerpo(const PeticionCtl& r, T& destino) {
  auto v = leerCuerpo(r);
  if (!v) return v.error();
  return desdeJson(*v, destino);
}

}  // namespace fjdx
