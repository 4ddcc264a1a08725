// What a customer may see of an order: the record's fields, the pieces and
// the progress per cent. Every odd value of the order (non-object entries,
// missing lists, texts where numbers are expected) is skipped or converted,
// never a failure: the order documents are edited by hand on the site.
#include "seg/seguimiento.hpp"

#include <re2/re2.h>

#include "sistema/sistema.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "comun/texto.hpp"
#include "comun/campos.hpp"

namespace fjdx {

namespace {

// Counts larger than this are stored as this: it is the largest integer the
// site's page (JavaScript numbers) reads exactly, and far beyond any real
// order, so an absurd count can neither overflow here nor be misread there.
constexpr std::int64_t kMaxCuenta = 9007199254740991;  // 2^53 - 1

// The order's stages, in their order.
constexpr std::array<std::string_view, 5> kEtapas = {"confirmado", "fabricando", "acabado", "listo",
                                                     "entregado"};

// The place of `s` in the stage list, or -1 for any other value.
int idxEstado(std::string_view s) {
  auto it = std::find(kEtapas.begin(), kEtapas.end(), s);
  return it == kEtapas.end() ? -1 : int(it - kEtapas.begin());
}

// A decimal count written in a piece's text; overlong counts are clamped.
std::int64_t leerCuenta(std::string_view digitos) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(digitos.data(), digitos.data() + digitos.size(), n);
  if (ec == std::errc::result_out_of_range) return kMaxCuenta;
  if (ec != std::errc() || p != digitos.data() + digitos.size()) return 0;
  return n > std::uint64_t(kMaxCuenta) ? kMaxCuenta : std::int64_t(n);
}

// A number of an object piece: rounded (halves away from zero), then clamped
// to minimo..kMaxCuenta.
std::int64_t leerNumero(const Json& v, std::int64_t minimo) {
  double x = redondea(num(v), 0);  // num never gives NaN or infinity
  if (x <= double(minimo)) return minimo;
  if (x >= double(kMaxCuenta)) return kMaxCuenta;
  return std::int64_t(x);
}

Json pieza(std::string n, std::int64_t t, std::int64_t h) {
  Json p = Json::object();
  p["n"] = std::move(n);
  p["t"] = t;
  p["h"] = h;
  return p;
}

// Current UTC time as RFC 3339 with up to nine fractional digits, trailing
// zeros dropped, and "Z".
std::string ahoraRFC3339() {
  using namespace std::chrono;
  auto t = time_point_cast<nanoseconds>(system_clock::now());
  auto s = floor<seconds>(t);
  long long ns = (t - s).count();
  std::time_t tt = system_clock::to_time_t(s);
  std::tm tm = sistema::horaUTC(tt);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string r(buf, n > 0 ? std::size_t(n) : 0);
  if (ns > 0) {
    char frac[24];
    std::snprintf(frac, sizeof frac, "%09lld", ns);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    r += "." + f;
  }
  return r + "Z";
}

// A value of the order copied unchanged into the ordered record.
JsonO copia(const Json& v) { return JsonO(v); }

}  // namespace

Json ultimos(const Json& lista, std::size_t n) {
  Json r = Json::array();
  if (!lista.is_array()) return r;
  std::size_t desde = lista.size() > n ? lista.size() - n : 0;
  for (std::size_t i = desde; i < lista.size(); ++i) r.push_back(lista[i]);
  return r;
}

Json normPiezas(const Json& piezas) {
  // RE2 reads the pattern and the text as UTF-8, so "×" is one character of
  // the class. "(.+)" stops at a line break, as "." does not cross one.
  static const RE2 patron(R"((?i)^\s*(\d+)\s*[x×*]\s*(.+)$)");
  if (!piezas.is_array()) return nullptr;
  Json r = Json::array();
  for (const auto& e : piezas) {
    if (e.is_string()) {
      const auto& s = e.get_ref<const std::string&>();
      std::string cuenta, nombre;
      if (RE2::FullMatch(s, patron, &cuenta, &nombre)) {
        // The count as written: 0 stays 0, and "h" is not tied to it.
        r.push_back(pieza(recortar(nombre), leerCuenta(cuenta), 0));
      } else if (auto n = recortar(s); !n.empty()) {
        r.push_back(pieza(std::move(n), 1, 0));
      }
    } else if (e.is_object()) {
      std::string n = str(campo(e, "n"));
      if (n.empty()) continue;
      r.push_back(pieza(std::move(n), leerNumero(campo(e, "t"), 1), leerNumero(campo(e, "h"), 0)));
    }
  }
  if (r.empty()) return nullptr;
  return r;
}

double pctPedido(const Json& pedido) {
  std::string s = str(campo(pedido, "estado"));
  if (idxEstado(s) >= 2) return 100;
  // Sums in double: clamped counts cannot overflow, however many pieces.
  double T = 0, D = 0;
  Json ps = normPiezas(campo(pedido, "piezas"));
  if (ps.is_array()) {
    for (const auto& p : ps) {
      double t = p["t"].get<double>(), h = p["h"].get<double>();
      T += t;
      D += std::min(h, t);
    }
  }
  if (T == 0) return s == "fabricando" ? 10 : 0;
  return limita(redondea(D / T * 100, 0));
}

Json impCliente(const Json& impresion) {
  if (!impresion.is_object()) return nullptr;
  Json r = Json::object();
  r["pieza"] = str(campo(impresion, "pieza"));
  r["pct"] = campo(impresion, "pct");
  const Json& real = campo(impresion, "real");
  r["real"] = real.is_boolean() && real.get<bool>();
  r["ini"] = str(campo(impresion, "ini"));
  r["fin"] = str(campo(impresion, "fin"));
  r["actualizado"] = str(campo(impresion, "actualizado"));
  return r;
}

JsonO camposCliente(const Json& pedido) {
  const Json& ped = mapa(pedido);

  JsonO novedades = JsonO::array();
  for (const auto& e : ultimos(campo(ped, "novedades"), 40)) {
    JsonO n;  // a non-object entry reads as an empty object
    n["f"] = copia(campo(e, "f"));
    n["txt"] = str(campo(e, "txt"));
    n["foto"] = str(campo(e, "foto"));
    novedades.push_back(std::move(n));
  }

  JsonO incidencias = JsonO::array();
  for (const auto& e : ultimos(campo(ped, "incidencias"), 10)) {
    JsonO i;
    i["f"] = copia(campo(e, "f"));
    std::string tipo = str(campo(e, "tipo"));
    i["tipo"] = tipo.empty() ? "otro" : tipo;
    i["respuesta"] = str(campo(e, "respuesta"));
    i["decision"] = str(campo(e, "decision"));
    incidencias.push_back(std::move(i));
  }

  const Json& hist = campo(ped, "hist");
  std::string entrega = str(campo(ped, "entrega"));
  std::string actualizado = str(campo(ped, "actualizado"));

  JsonO r;
  r["cliente"] = str(campo(ped, "cliente"));
  r["numero"] = str(campo(ped, "numero"));
  r["piezas"] = copia(normPiezas(campo(ped, "piezas")));
  // Always a whole number 0..100; written as an integer.
  r["pct"] = std::int64_t(pctPedido(ped));
  r["estado"] = copia(campo(ped, "estado"));
  r["hist"] = hist.is_null() ? JsonO::object() : copia(hist);
  r["prevista"] = str(campo(ped, "prevista"));
  r["entrega"] = entrega.empty() ? std::string("recogida") : entrega;
  r["nota"] = str(campo(ped, "nota"));
  r["transportista"] = str(campo(ped, "transportista"));
  r["trackNum"] = str(campo(ped, "trackNum"));
  r["trackUrl"] = str(campo(ped, "trackUrl"));
  r["novedades"] = std::move(novedades);
  r["impresion"] = copia(impCliente(campo(ped, "impresion")));
  r["incidencias"] = std::move(incidencias);
  r["actualizado"] = actualizado.empty() ? ahoraRFC3339() : actualizado;
  return r;
}

}  // namespace fjdx
