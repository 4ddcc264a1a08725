#pragma once
// The local networks a search covers.
//
// A network is one IPv4 address (4 bytes) standing for the /24 that holds it:
// only its first three bytes are used (hosts a.b.c.1 to a.b.c.254, broadcast
// a.b.c.255). The interface's own mask is never read, so a wider network is
// searched only in the /24 around the computer's address.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fjdx {

using Red = std::array<std::uint8_t, 4>;

// The IPv4 addresses of the computer's active, non-loopback interfaces that
// lie in the private ranges (10/8, 172.16/12, 192.168/16), in the order the
// system lists them. Two interfaces in one /24 give it twice. A failure to
// list the interfaces gives an empty list. Safe from any thread.
std::vector<Red> redesLocales();

// True for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16; link-local,
// shared (100.64/10), loopback and public addresses are false.
bool esPrivada(const Red& ip);

// The IPv4 form of an address text: dotted IPv4, or an IPv4-mapped IPv6
// address ("::ffff:1.2.3.4"); nothing for anything else.
std::optional<Red> ipv4De(std::string_view texto);

// "a.b.c.d".
std::string textoIP(const Red& ip);

}  // namespace fjdx
