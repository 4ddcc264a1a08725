// descubrirBambu against an SSDP peer on loopback, written on a raw UDP
// socket from what Bambu Lab printers send: a status-line answer with
// Location, USN, DevModel.bambu.com and DevName.bambu.com headers. The
// search's targets and port are moved to loopback; no datagram leaves the
// machine.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "descubrir/bambu.hpp"
#include "red/contexto.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;
using prueba::tupla;

std::string respuesta(const std::string& ip, const std::string& serie) {
  return "HTTP/1.1 200 OK\r\nST: urn:bambulab-com:device:3dprinter:1\r\nLocation: " + ip + "\r\nUSN: " + serie +
         "\r\nDevModel.bambu.com: C12\r\nDevName.bambu.com: Taller\r\n\r\n";
}

// Answers each search it receives with: binary garbage, a 6000-byte datagram
// that names a printer only after its first 4096 bytes, the same printer
// twice, and a second printer without a Location header.
asio::awaitable<void> impresora(udp::socket& s, int& busquedas) {
  std::array<char, 65536> buf;
  for (;;) {
    udp::endpoint de;
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), de, tupla);
    if (ec) co_return;
    if (std::string_view(buf.data(), n).find("M-SEARCH") != 0) continue;
    ++busquedas;
    std::string basura(500, '\0');
    for (std::size_t i = 0; i < basura.size(); ++i) basura[i] = static_cast<char>(i * 7 + 3);
    std::string grande = std::string(4200, 'x') + respuesta("127.0.0.99", "GRANDE");
    std::string sinLugar = "NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: S2\r\n\r\n";
    const std::vector<std::string> envios = {basura, grande, respuesta("127.0.0.5", "S1"),
                                             respuesta("127.0.0.5", "S1"), sinLugar};
    for (const std::string& d : envios) co_await s.async_send_to(asio::buffer(d), de, tupla);
  }
}

TEST(SSDP, RespuestasLeidasUnaVezYLaBusquedaPropiaNoCuenta) {
  for (bool ocupado : {false, true}) {
    SCOPED_TRACE(ocupado ? "puerto propio ocupado" : "puerto propio libre");
    asio::io_context ioc;
    Ctx raiz = Contexto::raiz(ioc);
    udp::socket peer(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int busquedas = 0;
    asio::co_spawn(ioc, impresora(peer, busquedas), asio::detached);
    // The port the search listens on; another socket holds it in the
    // second round, so the search must answer from a free one.
    udp::socket reserva(ioc, udp::endpoint(udp::v4(), 0));
    const int propio = reserva.local_endpoint().port();
    if (!ocupado) reserva.close();

    OpcionesBusqueda op;
    op.puertoSSDP = propio;
    // The search also goes to our own port, as the broadcast to 2021 does.
    op.destinosSSDP = {"127.0.0.1:" + std::to_string(peer.local_endpoint().port()),
                       "127.0.0.1:" + std::to_string(propio), "no-existe.invalid:1990"};
    op.rodajaSSDP = 100ms;
    auto inicio = std::chrono::steady_clock::now();
    auto r = prueba::correr(ioc, descubrirBambu(raiz, 800ms, op));
    EXPECT_GE(std::chrono::steady_clock::now() - inicio, 800ms) << "listens for the whole window";
    EXPECT_EQ(busquedas, 1);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].IP, "127.0.0.5");
    EXPECT_EQ(r[0].Serie, "S1");
    EXPECT_EQ(r[0].Modelo, "P1S");
    EXPECT_EQ(r[0].Nombre, "Taller");
    EXPECT_EQ(r[1].IP, "127.0.0.1");  // no Location: the sender's address
    EXPECT_EQ(r[1].Serie, "S2");
    EXPECT_EQ(r[1].Nombre, "Bambu Lab ");
    peer.close();
  }
}

TEST(SSDP, ElContextoTerminadoCortaLaEscucha) {
  asio::io_context ioc;
  Ctx c = Contexto::conPlazo(Contexto::raiz(ioc), 200ms);
  OpcionesBusqueda op;
  op.puertoSSDP = 0;
  op.destinosSSDP = {};
  auto inicio = std::chrono::steady_clock::now();
  auto r = prueba::correr(ioc, descubrirBambu(c, 10s, op));
  EXPECT_TRUE(r.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 5s);
}

}  // namespace
}  // namespace fjdx
