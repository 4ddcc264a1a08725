// The pure half of Bambu Lab discovery: the search datagram, the model table
// and the reading of one answer. The socket half is in ssdp.cpp.
#include "descubrir/bambu.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <map>

#include "comun/texto.hpp"

namespace fjdx {

const std::string_view kBusquedaSSDP =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1990\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 1\r\n"
    "ST: urn:bambulab-com:device:3dprinter:1\r\n"
    "\r\n";

namespace {

const char* const kNotaBambu = "Te falta el código de acceso: está en la pantalla de la impresora (Ajustes › WLAN/Red).";

// Accepts IPv4 and IPv6 literals. The error_code overload reports a bad text through ec instead of
// throwing, which matters because the text comes from a datagram.
bool esIP(const std::string& s) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(s, ec);
  return !ec;
}

}  // namespace

std::string modeloBambu(std::string_view codigo) {
  static const std::array<std::pair<std::string_view, std::string_view>, 11> tabla = {{
      {"3DPrinter-X1-Carbon", "X1 Carbon"},
      {"BL-P001", "X1 Carbon"},
      {"3DPrinter-X1", "X1"},
      {"BL-P002", "X1"},
      {"C11", "P1P"},
      {"C12", "P1S"},
      {"C13", "X1E"},
      {"N1", "A1 mini"},
      {"N2S", "A1"},
      {"O1D", "H2D"},
      {"N7", "P2S"},
  }};
  // Whole codes are compared, so "3DPrinter-X1" cannot catch "3DPrinter-X1-Carbon" and the order
  // of the rows does not matter.
  for (const auto& [c, m] : tabla)
    if (c == codigo) return std::string(m);
  return std::string(codigo);
}

bool esBusquedaSSDP(std::string_view d) {
  constexpr std::string_view kMetodo = "m-search";
  // Only the first eight bytes are lowered; a shorter datagram fails the size test first.
  return d.size() >= kMetodo.size() && minusculas(d.substr(0, kMetodo.size())) == kMetodo;
}

std::pair<Encontrada, bool> parseSSDPBambu(std::string_view datagrama, std::string_view remitente) {
  if (!contiene(minusculas(datagrama), "bambu")) return {Encontrada{}, false};
  std::map<std::string, std::string, std::less<>> cab;
  std::size_t ini = 0;
  // With <=, a text ending in a newline yields one last empty line, skipped for lack of a colon;
  // ini then passes the size and the loop ends.
  while (ini <= datagrama.size()) {
    std::size_t fin = datagrama.find('\n', ini);
    if (fin == std::string_view::npos) fin = datagrama.size();
    std::string_view linea = datagrama.substr(ini, fin - ini);
    ini = fin + 1;
    // A header line has its colon after the first character; the request
    // or status line has none there.
    std::size_t dos = linea.find(':');
    if (dos == std::string_view::npos || dos == 0) continue;
    // Cutting at the first colon leaves later ones in the value, so an IPv6 address stays whole.
    cab[minusculas(recortar(linea.substr(0, dos)))] = recortar(linea.substr(dos + 1));
  }
  auto valor = [&](std::string_view k) {
    auto it = cab.find(k);
    return it == cab.end() ? std::string() : it->second;
  };
  Encontrada e;
  e.Tipo = "bambu";
  e.Modelo = modeloBambu(valor("devmodel.bambu.com"));
  e.IP = valor("location");
  e.Serie = valor("usn");
  e.Nombre = valor("devname.bambu.com");
  if ((e.IP.empty() || !esIP(e.IP)) && !remitente.empty()) e.IP = std::string(remitente);
  // Needs e.Modelo already translated: code "C12" without a name gives "Bambu Lab P1S".
  if (e.Nombre.empty()) e.Nombre = "Bambu Lab " + e.Modelo;
  e.Nota = kNotaBambu;
  // Taken before the return moves e, after which e.IP would be unspecified.
  bool hay = !e.IP.empty();
  return {std::move(e), hay};
}

}  // namespace fjdx
