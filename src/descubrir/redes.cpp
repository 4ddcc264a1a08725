#include "descubrir/redes.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>

namespace fjdx {

namespace {

// The IPv4 form of a socket address: AF_INET, or AF_INET6 carrying an
// IPv4-mapped address (ten zero bytes, two 0xff bytes, then the address).
std::optional<Red> ipv4DeSockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  Red r;
  if (sa->sa_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(r.data(), &s4->sin_addr, 4);
    return r;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = s6->sin6_addr.s6_addr;
    static constexpr std::uint8_t prefijo[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, prefijo, 12) != 0) return std::nullopt;
    std::memcpy(r.data(), b + 12, 4);
    return r;
  }
  return std::nullopt;
}

}  // namespace

bool esPrivada(const Red& ip) {
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

std::optional<Red> ipv4De(std::string_view texto) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(texto), ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) return a.to_v4().to_bytes();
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
  ifaddrs* lista = nullptr;
  if (::getifaddrs(&lista) != 0) return redes;
  // getifaddrs lists one entry per address, interfaces in the system's
  // order; each entry carries its interface's flags. An entry without a
  // mask is not an interface network address (the link-layer entries).
  for (ifaddrs* i = lista; i; i = i->ifa_next) {
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    auto ip = ipv4DeSockaddr(i->ifa_addr);
    if (ip && esPrivada(*ip)) redes.push_back(*ip);
  }
  ::freeifaddrs(lista);
  return redes;
}

}  // namespace fjdx
