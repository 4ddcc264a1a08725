#pragma once
// marcar: the one way the program opens a TCP connection. The host is
// resolved (unless it is an address) and every address is tried in turn, as
// a dialer does; the last failure is the one told, worded the usual way
// ("dial tcp 1.2.3.4:80: connect: connection refused", "dial tcp: lookup
// nombre: no such host").
//
// The context bounds the whole dial: when it ends, the dial stops at once
// and the error wraps the context's ("dial tcp …: context deadline
// exceeded"). Callers with a limit of their own pass a child with that
// deadline. io thread only.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comun/error.hpp"
#include "red/contexto.hpp"

namespace fjdx {

asio::awaitable<Res<asio::ip::tcp::socket>> marcar(Ctx ctx, std::string host, std::uint16_t puerto);

// marcar's two steps, for callers that keep the addresses of a host for a
// while (the pooled HTTP client): `resolver` gives every address of the host
// (the address itself when it is one; "dial tcp: lookup …" when none), and
// `marcarA` tries them in turn. Same errors and same bound as marcar.
using Extremos = std::vector<asio::ip::tcp::endpoint>;
asio::awaitable<Res<Extremos>> resolver(Ctx ctx, std::string host, std::uint16_t puerto);
asio::awaitable<Res<asio::ip::tcp::socket>> marcarA(Ctx ctx, Extremos extremos);

struct HostPuerto {
  std::string host;  // without brackets
  std::uint16_t puerto = 0;
};
// "host:port" or "[v6]:port" split into its parts; the port must be 1 to
// 65535. Error "dirección no válida: %q".
Res<HostPuerto> partirDireccion(std::string_view direccion);

}  // namespace fjdx
