// A request as the control server reads it: Boost.Beast's request parser
// with the server's limits (64 KiB of header, 1 MiB of body), the framing
// rule (encuadreValido), the access rule (permitido) on the header fields in
// both modes and from both kinds of peer, and the body read as JSON, as the
// API reads every body.
#include <boost/beast/http.hpp>

#include "comun.hpp"
#include "servidor/acceso.hpp"
#include "servidor/servidor_http.hpp"

using namespace fjdx;
using namespace fjdx::fuzz;
namespace http = boost::beast::http;

namespace {

void juzgar(const PeticionCtl& r) {
  const std::string codigo = "123456";
  for (bool red : {false, true}) {
    Acceso a = permitido(r, red, codigo);
    const bool local = esLocal(r);
    if (local) EXIGIR(r.remotoLoopback);
    // Every request that passes carries "X-FJDX: 1"; outside network mode
    // only local ones pass; a stranger in network mode needs the code.
    if (a.permitido) EXIGIR(r.cabecera("X-FJDX") == "1");
    if (!red && a.permitido) EXIGIR(local);
    if (red && !local && a.codigoOk) EXIGIR(r.cabecera("X-Codigo") == codigo);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  http::request_parser<http::string_body> p;
  p.header_limit(64u << 10);
  p.body_limit(1u << 20);
  p.eager(true);
  boost::system::error_code ec;
  const char* d = reinterpret_cast<const char*>(datos);
  std::size_t usados = 0;
  while (usados < n && !p.is_done()) {
    std::size_t k = p.put(boost::asio::buffer(d + usados, n - usados), ec);
    if (ec == http::error::need_more) break;
    if (ec) return 0;
    if (k == 0) break;
    usados += k;
  }
  if (!p.is_header_done()) return 0;

  auto& req = p.get();
  PeticionCtl pet;
  pet.metodo = std::string(req.method_string());
  std::string_view destino = req.target();
  pet.ruta = std::string(destino.substr(0, destino.find('?')));
  pet.host = std::string(req[http::field::host]);
  for (const auto& f : req) pet.cabeceras.emplace_back(std::string(f.name_string()), std::string(f.value()));
  (void)encuadreValido(pet.cabeceras);
  for (bool loopback : {false, true}) {
    pet.remoto = loopback ? "127.0.0.1" : "192.0.2.7";
    pet.remotoLoopback = loopback;
    juzgar(pet);
  }
  if (p.is_done()) (void)leerValor(req.body());
  return 0;
}
