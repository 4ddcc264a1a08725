#include "comun/json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace fjdx {

std::string aTexto(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}
std::string aTexto(const JsonO& j, int indent) {
  return j.dump(indent, ' ', false, JsonO::error_handler_t::replace);
}

namespace {

Error errorSintaxis(const std::exception& e) {
  std::string m = e.what();
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
  if (auto p = m.find("] "); p != std::string::npos) m = m.substr(p + 2);
  return Error::nuevo("no es JSON válido: " + m);
}

}  // namespace

Res<Json> leerValor(std::string_view texto) {
  std::istringstream in{std::string(texto)};
  Json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    return falla(errorSintaxis(e));
  }
  return j;
}

Res<Json> leerJSON(std::string_view texto) {
  try {
    return Json::parse(texto.begin(), texto.end());
  } catch (const std::exception& e) {
    return falla(errorSintaxis(e));
  }
}

static bool igualSinCaso(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto minus = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return minus(x) == minus(y);
         });
}

const Json* buscarClave(const Json& obj, std::string_view clave) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(clave); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (igualSinCaso(it.key(), clave)) return &it.value();
  return nullptr;
}

static Error errorTipo(std::string_view clave, const char* esperado) {
  return Error::nuevo("el campo \"" + std::string(clave) + "\" debe ser " + esperado);
}

Error leerTexto(const Json& obj, std::string_view clave, std::string& destino) {
  const Json* v = buscarClave(obj, clave);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return errorTipo(clave, "un texto");
  destino = v->get<std::string>();
  return {};
}

Error leerEntero(const Json& obj, std::string_view clave, int& destino) {
  const Json* v = buscarClave(obj, clave);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > std::uint64_t(std::numeric_limits<int>::max())) return errorTipo(clave, "un número entero");
      destino = int(u);
      return {};
    }
    auto i = v->get<std::int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
      return errorTipo(clave, "un número entero");
    destino = int(i);
    return {};
  }
  return errorTipo(clave, "un número entero");
}

Error leerBool(const Json& obj, std::string_view clave, bool& destino) {
  const Json* v = buscarClave(obj, clave);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return errorTipo(clave, "true o false");
  destino = v->get<bool>();
  return {};
}

Error leerReal(const Json& obj, std::string_view clave, double& destino) {
  const Json* v = buscarClave(obj, clave);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return errorTipo(clave, "un número");
  destino = v->get<double>();
  return {};
}

}  // namespace fjdx
