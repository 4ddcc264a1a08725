/*
 * Splits a URL into the Destino that a connection needs, and writes an endpoint as text.
 * analizarURL has Boost.URL parse the string, then checks scheme, host, path and port in that
 * order; the first failure returns an error quoting the whole URL. The scheme goes first because
 * it fixes the default port, which later steps compare against.
 */
#include "red/url.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace fjdx {

namespace {

namespace urls = boost::urls;

// A port as written in a URL: 1 to 65535, digits only.
std::optional<std::uint16_t> leerPuerto(std::string_view t) {
  unsigned v = 0;
  auto [fin, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first non-digit, so "80x" yields 80 with fin short of the end; empty
  // or overflowing text sets ec.
  if (ec != std::errc() || fin != t.data() + t.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

Res<Destino> analizarURL(const std::string& url, bool web) {
  auto malo = [&](std::string_view porque) {
    return falla(fmt::format("URL no válida: {} ({})", url, porque));
  };
  auto r = urls::parse_uri(url);
  if (!r) return malo(r.error().message());
  const urls::url_view& u = *r;
  Destino d;
  const auto esquema = u.scheme_id();
  if (web && esquema == urls::scheme::https) {
    d.tls = true;
  } else if (!(web ? esquema == urls::scheme::http : esquema == urls::scheme::ws)) {
    return malo(fmt::format("esquema no admitido \"{}\"", std::string_view(u.scheme())));
  }
  const std::uint16_t porDefecto = d.tls ? 443 : 80;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      d.host = u.host_address();
      d.esIP = true;
      break;
    case urls::host_type::name:
      d.host = u.host_name();
      break;
    default:
      return malo("host no admitido");
  }
  if (d.host.empty()) return malo("falta el host");
  d.puerto = porDefecto;
  // After an authority the path is empty or starts with "/"; Boost.URL 1.81
  // accepts "host:8a/" as port 8 and path "a/".
  if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/'))
    return malo(u.has_port() ? "puerto no válido" : "ruta no válida");
  if (u.has_port() && !u.port().empty()) {
    auto p = leerPuerto(u.port());
    if (!p) return malo("puerto no válido");
    d.puerto = *p;
  }
  // Path and query stay percent-encoded, ready for the request line; a fragment is dropped.
  d.objetivo = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) {
    d.objetivo += '?';
    d.objetivo += u.encoded_query();
  }
  // host_address() gives IPv6 without brackets, so they are restored here: http on ::1 port 8080
  // becomes "[::1]:8080".
  d.cabeceraHost = u.host_type() == urls::host_type::ipv6 ? "[" + d.host + "]" : d.host;
  if (d.puerto != porDefecto) d.cabeceraHost += ":" + std::to_string(d.puerto);
  return d;
}

std::string textoExtremo(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                   : fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace fjdx
