#include "comun/json.hpp"

#include "comun/texto.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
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
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] ";
  // the rest may quote the input, so it is cut.
  if (auto p = m.find("] "); p != std::string::npos) m = m.substr(p + 2);
  return Error::nuevo("no es JSON válido: " + acotar(m));
}

constexpr std::size_t kMaxTexto = 1 << 20;  // one text inside a document

struct Forma {
  Error error;
  std::size_t fin = std::string_view::npos;  // just past the first container, when known
};

// One pass over the text before it is decoded: no container deeper than
// kMaxProfundidad and no more than kMaxValores values, so that neither the
// decoder nor anything that later walks the value (turning it into text
// recurses) can run out of stack or take memory out of proportion to a real
// document. With `soloPrimero` the pass stops where the first container ends.
Forma revisarForma(std::string_view t, bool soloPrimero) {
  Forma f;
  std::size_t profundidad = 0, valores = 1, inicioTexto = 0;
  bool enTexto = false;
  auto textoLargo = [&](std::size_t i) {
    if (!enTexto || i - inicioTexto <= kMaxTexto) return false;
    f.error = Error::nuevo("no es JSON válido: un texto de más de " + std::to_string(kMaxTexto >> 20) + " MiB");
    return true;
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (enTexto) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        enTexto = false;
      if (textoLargo(i)) return f;
      continue;
    }
    switch (c) {
      case '"':
        enTexto = true;
        inicioTexto = i;
        break;
      case '[':
      case '{':
        if (++profundidad > kMaxProfundidad) {
          f.error = Error::nuevo("no es JSON válido: anidado a más de " + std::to_string(kMaxProfundidad) +
                                 " niveles");
          return f;
        }
        break;
      case ']':
      case '}':
        if (profundidad > 0 && --profundidad == 0 && soloPrimero) {
          f.fin = i + 1;
          return f;
        }
        break;
      case ',':
        if (++valores > kMaxValores) {
          f.error = Error::nuevo("no es JSON válido: más de " + std::to_string(kMaxValores) + " valores");
          return f;
        }
        break;
      default: break;
    }
  }
  textoLargo(t.size());  // a text cut by the end of the input
  return f;
}

// The bytes of a text as the decoder should see them: every byte that does
// not start a well-formed UTF-8 sequence comes out as the three bytes of
// U+FFFD. Made on the fly, so a text full of Latin-1 is never copied whole
// at three times its size.
class IterLimpio {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  IterLimpio(std::string_view t, std::size_t i) : t_(t), i_(i) { cargar(); }
  char operator*() const { return malo_ ? kReemplazo[k_] : t_[i_]; }
  IterLimpio& operator++() {
    if (malo_) {
      if (++k_ < 3) return *this;
      k_ = 0;
      ++i_;
    } else {
      ++i_;
      --quedan_;
    }
    cargar();
    return *this;
  }
  IterLimpio operator++(int) {
    IterLimpio antes = *this;
    ++*this;
    return antes;
  }
  bool operator==(const IterLimpio& o) const { return i_ == o.i_ && k_ == o.k_; }

 private:
  static constexpr char kReemplazo[] = "\xEF\xBF\xBD";
  void cargar() {
    malo_ = false;
    if (quedan_ > 0 || i_ >= t_.size()) return;
    if (static_cast<unsigned char>(t_[i_]) < 0x80) {
      quedan_ = 1;
      return;
    }
    quedan_ = largoUtf8(t_, i_);
    malo_ = quedan_ == 0;
  }
  std::string_view t_;
  std::size_t i_;
  std::size_t k_ = 0;       // byte of the replacement being given
  std::size_t quedan_ = 0;  // bytes left of the current valid sequence
  bool malo_ = false;
};

template <class It>
Res<Json> decodificarDesde(It ini, It fin, It primerFin, bool soloPrimero, bool contenedor) {
  try {
    if (!soloPrimero) return Json::parse(ini, fin);
    if (contenedor) return Json::parse(ini, primerFin);
    // A bare value (a number, a text, …) at the start: a streaming read stops
    // right after it.
    std::istringstream in{std::string(ini, fin)};
    Json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    return falla(errorSintaxis(e));
  }
}

// Decodes `t` (or its first value) after the shape check.
Res<Json> decodificar(std::string_view t, bool soloPrimero) {
  Forma f = revisarForma(t, soloPrimero);
  if (f.error) return falla(f.error);
  std::size_t inicio = t.find_first_not_of(" \t\r\n");
  bool contenedor = f.fin != std::string_view::npos && inicio != std::string_view::npos &&
                    (t[inicio] == '{' || t[inicio] == '[');
  std::size_t primerFin = contenedor ? f.fin : t.size();
  if (utf8Valido(t))
    return decodificarDesde(t.begin(), t.end(), t.begin() + static_cast<std::ptrdiff_t>(primerFin), soloPrimero,
                            contenedor);
  return decodificarDesde(IterLimpio(t, 0), IterLimpio(t, t.size()), IterLimpio(t, primerFin), soloPrimero,
                          contenedor);
}

}  // namespace

Res<Json> leerValor(std::string_view texto) { return decodificar(texto, true); }

Res<Json> leerJSON(std::string_view texto) { return decodificar(texto, false); }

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
