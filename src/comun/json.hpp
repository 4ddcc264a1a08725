#pragma once
// JSON helpers shared by every module, over nlohmann::json.
//  - Json keeps object keys sorted; JsonO keeps them in insertion order, for
//    output whose key order is part of the format.
//  - aTexto never throws: invalid UTF-8 in a text is replaced, not fatal.
//  - leerValor reads ONE JSON value from the start of a text and ignores
//    whatever follows it (as a streaming decoder does).
//  - The leer* field readers decode one key of an object into a record field
//    the tolerant way: an absent key or null leaves the field as it was, a key
//    is found exactly or else without regard to ASCII case, and a value of
//    the wrong type leaves the field as it was and returns an error.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "comun/error.hpp"

namespace fjdx {

using Json = nlohmann::json;
using JsonO = nlohmann::ordered_json;

// Compact (indent < 0) or indented text of a JSON value.
std::string aTexto(const Json& j, int indent = -1);
std::string aTexto(const JsonO& j, int indent = -1);

// Every JSON text from outside (printers, the site, requests, the settings
// file) is read through these two. A document nested deeper than
// kMaxProfundidad, holding more than kMaxValores values or a single text of
// more than 1 MiB is refused before it is decoded: no real document comes
// near any of these, and a hostile one could otherwise exhaust the stack or
// memory. Bytes that are not UTF-8 are read
// as U+FFFD. Errors are Spanish texts, never longer than a few hundred bytes.
inline constexpr std::size_t kMaxProfundidad = 64;
inline constexpr std::size_t kMaxValores = 100'000;

// Parses one JSON value from the start of `texto`, ignoring what follows it.
Res<Json> leerValor(std::string_view texto);
// Parses a whole text as JSON (trailing content is an error).
Res<Json> leerJSON(std::string_view texto);

// The value under `clave` in object `obj`: exact match first, then ASCII
// case-insensitive. nullptr when `obj` is not an object or has no such key.
const Json* buscarClave(const Json& obj, std::string_view clave);

Error leerTexto(const Json& obj, std::string_view clave, std::string& destino);
Error leerEntero(const Json& obj, std::string_view clave, int& destino);
Error leerBool(const Json& obj, std::string_view clave, bool& destino);
Error leerReal(const Json& obj, std::string_view clave, double& destino);

// The first non-ok error of the list, or none.
inline Error primero(std::initializer_list<Error> errs) {
  for (const auto& e : errs)
    if (e) return e;
  return Error();
}

}  // namespace fjdx
