/*
 * Counts wrong codes per address and turns them into growing pauses. A caller asks espera first,
 * then reports the outcome through fallo or acierto; all of them reach the table through the same
 * key and under one mutex. The time is passed in, never read here.
 */
#include "servidor/freno.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <functional>

namespace fjdx {

std::string Freno::clave(std::string_view direccion) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(direccion), ec);
  if (ec || !a.is_v6() || a.to_v6().is_v4_mapped()) return std::string(direccion);
  auto b = a.to_v6().to_bytes();
  // Clears the lower 64 bits: 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
  std::fill(b.begin() + 8, b.end(), 0);
  return boost::asio::ip::address_v6(b).to_string() + "/64";
}

std::chrono::seconds Freno::espera(std::string_view direccion, Reloj::time_point ahora) {
  std::lock_guard l(mu_);
  auto it = tabla_.find(clave(direccion));
  if (it == tabla_.end() || it->second.hasta <= ahora) return std::chrono::seconds(0);
  // Rounds up, since 0.2 s cut down to zero would mean the address may try.
  return std::chrono::ceil<std::chrono::seconds>(it->second.hasta - ahora);
}

void Freno::fallo(std::string_view direccion, std::string_view codigo, Reloj::time_point ahora) {
  std::lock_guard l(mu_);
  std::string k = clave(direccion);
  auto it = tabla_.find(k);
  if (it == tabla_.end()) {
    if (tabla_.size() >= o_.maxDirecciones) hacerSitio(ahora);
    it = tabla_.emplace(std::move(k), Registro{}).first;
  }
  Registro& r = it->second;
  std::size_t h = std::hash<std::string_view>{}(codigo);
  // Only the last code is remembered, so A, B, A counts as three guesses.
  if (r.fallos > 0 && h == r.ultimo) return;  // the same guess again
  r.ultimo = h;
  r.cuando = ahora;
  if (++r.fallos < o_.fallos) return;
  // With the defaults the fifth guess gives 60 s, the sixth 120 s and the ninth 960 s, cut to 900
  // s. The limit of 10 keeps the shift small.
  int dobles = std::min(r.fallos - o_.fallos, 10);
  auto pausa = std::min<std::chrono::seconds>(o_.pausa * (1 << dobles), o_.maxPausa);
  r.hasta = ahora + pausa;
}

void Freno::acierto(std::string_view direccion) {
  std::lock_guard l(mu_);
  tabla_.erase(clave(direccion));
}

std::size_t Freno::direcciones() const {
  std::lock_guard l(mu_);
  return tabla_.size();
}

// Runs with mu_ already held by fallo, so it must not lock again.
void Freno::hacerSitio(Reloj::time_point ahora) {
  std::erase_if(tabla_, [&](const auto& par) {
    return par.second.hasta <= ahora && ahora - par.second.cuando >= o_.olvido;
  });
  if (tabla_.size() < o_.maxDirecciones) return;
  auto viejo = std::min_element(tabla_.begin(), tabla_.end(),
                                [](const auto& a, const auto& b) { return a.second.cuando < b.second.cuando; });
  tabla_.erase(viejo);
}

}  // namespace fjdx
