/*
 * Turns loosely typed JSON values into plain numbers and texts, and puts addresses, paths and
 * figures into a usable form. A failed lookup in campo yields a null, which num and str turn into
 * 0 or an empty text, so lookups and conversions chain without checks in between. hostPuerto
 * composes the address text that soloHost later takes apart. The only state kept between calls is
 * a pair of constant fallback values.
 */
#include "comun/campos.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "comun/texto.hpp"

namespace fjdx {

const Json& mapa(const Json& v) {
  // Static because a reference to it is returned; when v is an object, the reference lasts only as
  // long as v does.
  static const Json vacio = Json::object();
  return v.is_object() ? v : vacio;
}

const Json& campo(const Json& v, std::string_view clave) {
  static const Json nulo;
  if (!v.is_object()) return nulo;
  auto it = v.find(clave);
  return it == v.end() ? nulo : *it;
}

namespace {

// The whole text as a finite floating-point number, or 0. An optional
// leading "+" is accepted, as number readers commonly do.
double leerNumero(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    // from_chars accepts a minus sign itself, so without this test "+-5" would be read as -5.
    if (!t.empty() && t.front() == '-') return 0;
  }
  if (t.empty()) return 0;
  double x = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
  // The end pointer must reach the end of the text, so "12abc" gives 0 rather than 12; isfinite
  // also drops "inf" and "nan", which from_chars accepts.
  if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(x)) return 0;
  return x;
}

}  // namespace

double num(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return leerNumero(recortar(v.get_ref<const std::string&>()));
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return double(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return double(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double x = v.get<double>();
      return std::isfinite(x) ? x : 0;
    }
    default: return 0;
  }
}

std::string str(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double x = v.get<double>();
      if (!std::isfinite(x)) return "0";
      // Fixed notation can be long: the largest double has 309 digits and 5e-324 takes 326
      // characters.
      char buf[400];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
      if (ec != std::errc()) return "0";
      return std::string(buf, p);
    }
    default: return aTexto(v);
  }
}

// Scales, rounds and scales back: 2.25 with n = 1 becomes 22.5, then 23, then 2.3.
double redondea(double x, int n) {
  double f = std::pow(10.0, n);
  return std::round(x * f) / f;
}

double limita(double x) { return std::max(0.0, std::min(100.0, x)); }

std::string baseArchivo(std::string_view ruta) {
  std::string s(ruta);
  for (auto& c : s)
    if (c == '\\') c = '/';
  auto p = s.rfind('/');
  return p == std::string::npos ? s : s.substr(p + 1);
}

std::string hostPuerto(std::string_view direccion, int puerto, int defecto) {
  std::string s = recortar(direccion);
  if (empiezaPor(s, "http://")) s.erase(0, 7);
  if (empiezaPor(s, "https://")) s.erase(0, 8);
  if (!s.empty() && s.back() == '/') s.pop_back();

  auto entre = [](const std::string& h) { return h.find(':') != std::string::npos ? "[" + h + "]" : h; };

  // host:port or [host]:port, where the port is the text after the last ':'
  // and the host is either bracketed or has no ':' of its own.
  auto dos = s.rfind(':');
  if (dos != std::string::npos) {
    std::string host = s.substr(0, dos), p = s.substr(dos + 1);
    bool corchetes = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (corchetes) host = host.substr(1, host.size() - 2);
    bool valido = corchetes ? host.find_first_of("[]") == std::string::npos
                            : host.find_first_of(":[]") == std::string::npos;
    valido = valido && !p.empty() && p.find_first_not_of("0123456789") == std::string::npos;
    if (valido) return entre(host) + ":" + p;
  }
  // Reached when the text carries no usable port. "fe80::1" splits into "fe80:" and "1", and the
  // colon left in the host rules that split out, so the whole text is bracketed and given this
  // port.
  int usar = puerto != 0 ? puerto : defecto;
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s + ":" + std::to_string(usar);
  return entre(s) + ":" + std::to_string(usar);
}

std::string soloHost(std::string_view hp) {
  // An IPv6 host comes in brackets, so the colons inside them are not the
  // port's; any other host has no colon of its own.
  if (!hp.empty() && hp.front() == '[') {
    auto cierre = hp.find(']');
    if (cierre != std::string_view::npos) return std::string(hp.substr(1, cierre - 1));
  }
  // Without a colon rfind gives npos, and substr then keeps the whole text.
  return std::string(hp.substr(0, hp.rfind(':')));
}

}  // namespace fjdx

namespace fjdx {

int truncar(double x) {
  // Only NaN differs from itself; it has to leave here because it would pass both range tests and
  // reach a cast that is undefined for it.
  if (!(x == x)) return 0;
  if (x >= 2147483647.0) return 2147483647;
  if (x <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(x);
}

}  // namespace fjdx
