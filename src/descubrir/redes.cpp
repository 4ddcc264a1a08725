/*
 * Converts between address text and four bytes, and picks the private ones among the computer's
 * addresses.
 */
#include "descubrir/redes.hpp"

#include <boost/asio/ip/address.hpp>

#include "sistema/sistema.hpp"

namespace fjdx {

bool esPrivada(const Red& ip) {
  // The mask keeps the upper four bits: 172.31 passes (31 & 0xf0 is 16), 172.32 does not (it gives
  // 32).
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

std::optional<Red> ipv4De(std::string_view texto) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(texto), ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) return a.to_v4().to_bytes();
  // IPv4 has returned by now, so to_v6() cannot throw here.
  if (a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_bytes();
  return std::nullopt;
}

std::string textoIP(const Red& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::vector<Red> redesLocales() {
  std::vector<Red> redes;
  for (const Red& ip : sistema::direccionesIPv4())
    if (esPrivada(ip)) redes.push_back(ip);
  return redes;
}

}  // namespace fjdx
