#pragma once
// Where a connection goes, read from a URL: the parts the HTTP client and
// the WebSocket dial both need. Errors are "URL no válida: <url> (<why>)".
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "comun/error.hpp"

namespace fjdx {

struct Destino {
  bool tls = false;       // https
  std::string host;       // a name, or an address without brackets
  bool esIP = false;
  std::uint16_t puerto = 0;
  std::string objetivo;   // path and query: the request target
  std::string cabeceraHost;  // host[:port], the port left out when it is the scheme's
};

// Accepts http and https when `web`, else ws only.
Res<Destino> analizarURL(const std::string& url, bool web);

// "1.2.3.4:80" or "[::1]:80", as dial errors name the peer.
std::string textoExtremo(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace fjdx
