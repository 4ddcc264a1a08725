// The pure parts of the network search: reading a Bambu Lab answer, the
// model table, the private-range filter, the host list, the merge rule and
// the order of the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "descubrir/bambu.hpp"
#include "descubrir/descubrir.hpp"
#include "descubrir/escaneo.hpp"
#include "descubrir/redes.hpp"

namespace fjdx {
namespace {

// Expected in each Bambu entry, because the network answer does not carry the access code and the
// user has to type it in.
const std::string kNota = "Te falta el código de acceso: está en la pantalla de la impresora (Ajustes › WLAN/Red).";

// A search and an answer can both name the same Bambu device type, so the type alone cannot tell
// them apart. The request line decides: M-SEARCH in either letter case is a search, while NOTIFY
// and HTTP/1.1 200 are answers.
TEST(Busqueda, ElDatagramaDeBusquedaEsElDeSSDPyNoSeTomaPorRespuesta) {
  // The size counts both bytes of each CRLF, so a lost line ending or a stray space shows up here.
  EXPECT_EQ(kBusquedaSSDP.size(), 121u);
  EXPECT_TRUE(kBusquedaSSDP.starts_with("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\n"));
  EXPECT_TRUE(kBusquedaSSDP.ends_with("ST: urn:bambulab-com:device:3dprinter:1\r\n\r\n"));
  EXPECT_TRUE(esBusquedaSSDP(kBusquedaSSDP));
  EXPECT_TRUE(esBusquedaSSDP("m-search * HTTP/1.1\r\nST: bambu\r\n\r\n"));
  EXPECT_FALSE(esBusquedaSSDP("NOTIFY * HTTP/1.1\r\nLocation: 10.0.0.5\r\nNT: urn:bambulab-com:device:3dprinter:1\r\n"));
  EXPECT_FALSE(esBusquedaSSDP("HTTP/1.1 200 OK\r\nST: urn:bambulab-com:device:3dprinter:1\r\n"));
  // Shorter than the method name: the check must not read past the end of the text.
  EXPECT_FALSE(esBusquedaSSDP("M-SEA"));
}

TEST(Busqueda, ModeloBambu) {
  struct Caso {
    const char* codigo;
    const char* modelo;
  };
  // The lookup is exact. Two codes may lead to one model, as with X1 Carbon, but a trailing space
  // or a lower-case letter is enough to miss the table.
  const Caso casos[] = {
      {"3DPrinter-X1-Carbon", "X1 Carbon"}, {"BL-P001", "X1 Carbon"}, {"3DPrinter-X1", "X1"},
      {"BL-P002", "X1"}, {"C11", "P1P"}, {"C12", "P1S"}, {"C13", "X1E"}, {"N1", "A1 mini"},
      {"N2S", "A1"}, {"O1D", "H2D"}, {"N7", "P2S"},
      // Codes the table lacks are shown as they come, letter case included.
      {"c12", "c12"}, {"N2", "N2"}, {"3DPrinter-X1-Carbon ", "3DPrinter-X1-Carbon "}, {"", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(modeloBambu(c.codigo), c.modelo) << c.codigo;
}

// The address is `Location` when that is an IP, IPv4 or IPv6, and otherwise the sender's. Text
// that is not an IP is kept only when there is no sender to use instead. With neither, `hay` is
// false, though the other fields are still filled in.
TEST(Busqueda, RespuestaSSDPDeBambu) {
  struct Caso {
    std::string nombre;
    std::string datagrama;
    // Each one mentions Bambu in some header, without which the parser returns an empty entry and
    // the row would test nothing.
    std::string remitente;
    bool hay;
    // The name falls back to "Bambu Lab " plus the model, so with no model the trailing space
    // stays.
    std::string ip, serie, modelo, nombreImp;
  };
  const std::vector<Caso> casos = {
      {"la respuesta completa",
       "HTTP/1.1 200 OK\r\nLocation: 192.168.1.30\r\nUSN: 01P00A123456789\r\nDevModel.bambu.com: C12\r\n"
       "DevName.bambu.com: Impresora-2\r\n\r\n",
       "192.168.1.99", true, "192.168.1.30", "01P00A123456789", "P1S", "Impresora-2"},
      {"sin nombre: el del modelo",
       "NOTIFY * HTTP/1.1\r\nLocation: 10.0.0.7\r\nUSN: S1\r\nDevModel.bambu.com: N2S\r\n", "", true,
       "10.0.0.7", "S1", "A1", "Bambu Lab A1"},
      {"sin modelo: el nombre lleva el espacio final",
       "NOTIFY * HTTP/1.1\r\nLocation: 10.0.0.7\r\nNT: urn:bambulab-com:device:3dprinter:1\r\n", "", true,
       "10.0.0.7", "", "", "Bambu Lab "},
      {"modelo desconocido: el código", "HTTP/1.1 200 OK\r\nLocation: 10.0.0.8\r\nDevModel.bambu.com: Z9\r\n", "",
       true, "10.0.0.8", "", "Z9", "Bambu Lab Z9"},
      {"Location vacía: la del remitente", "HTTP/1.1 200 OK\r\nLocation:\r\nUSN: S2\r\nDevModel.bambu.com: N1\r\n",
       "10.0.0.9", true, "10.0.0.9", "S2", "A1 mini", "Bambu Lab A1 mini"},
      {"Location que no es una IP: la del remitente",
       "HTTP/1.1 200 OK\r\nLocation: http://10.0.0.4:80/desc.xml\r\nUSN: S3\r\nST: bambu\r\n", "10.0.0.10", true,
       "10.0.0.10", "S3", "", "Bambu Lab "},
      {"Location que no es una IP y sin remitente: se queda",
       "HTTP/1.1 200 OK\r\nLocation: impresora.local\r\nST: bambu\r\n", "", true, "impresora.local", "", "",
       "Bambu Lab "},
      {"Location IPv6", "HTTP/1.1 200 OK\r\nLocation: fe80::1\r\nST: bambu\r\n", "10.0.0.1", true, "fe80::1",
       "", "", "Bambu Lab "},
      {"nombres de cabecera en cualquier caja, valores recortados, líneas solo con LF",
       "HTTP/1.1 200 OK\nLOCATION:   10.0.0.11  \nusn:\tS4\t\nDEVMODEL.BAMBU.COM: O1D\n devname.bambu.com : Taller \n",
       "", true, "10.0.0.11", "S4", "H2D", "Taller"},
      {"cabecera repetida: gana la última",
       "HTTP/1.1 200 OK\r\nLocation: 10.0.0.1\r\nLocation: 10.0.0.2\r\nUSN: A\r\nUSN: B\r\nST: bambu\r\n", "",
       true, "10.0.0.2", "B", "", "Bambu Lab "},
      {"dos puntos al principio de la línea: no es cabecera",
       "HTTP/1.1 200 OK\r\n:Location: 10.0.0.3\r\nST: bambu\r\n", "10.0.0.12", true, "10.0.0.12", "", "",
       "Bambu Lab "},
      {"sin dirección ni remitente", "HTTP/1.1 200 OK\r\nST: urn:bambulab-com:device:3dprinter:1\r\n", "", false,
       "", "", "", "Bambu Lab "},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto [e, hay] = parseSSDPBambu(c.datagrama, c.remitente);
    EXPECT_EQ(hay, c.hay);
    EXPECT_EQ(e.Tipo, "bambu");
    EXPECT_EQ(e.IP, c.ip);
    EXPECT_EQ(e.Serie, c.serie);
    EXPECT_EQ(e.Modelo, c.modelo);
    EXPECT_EQ(e.Nombre, c.nombreImp);
    // Checked in the row without an address too: the note does not depend on `hay`.
    EXPECT_EQ(e.Nota, kNota);
    EXPECT_EQ(e.Puerto, 0);
  }
}

TEST(Busqueda, LoQueNoHablaDeBambuNoEsNada) {
  std::string basura(3000, '\0');
  // A fixed pattern, so a failure can be repeated. As 37 is odd, the values go through all 256
  // bytes before repeating (11, 48, 85…), zeros, colons and line ends among them.
  for (std::size_t i = 0; i < basura.size(); ++i) basura[i] = static_cast<char>((i * 37 + 11) % 256);
  // The first is a well-formed answer from another device, with a usable address; the others are
  // empty, binary, and a long run of header separators.
  const std::string casos[] = {
      "HTTP/1.1 200 OK\r\nLocation: 10.0.0.5\r\nServer: Roku\r\nST: roku:ecp\r\n",
      "",
      basura,
      std::string(100000, ':'),
  };
  for (const auto& d : casos) {
    auto [e, hay] = parseSSDPBambu(d, "10.0.0.5");
    EXPECT_FALSE(hay);
    // Not even the type is set, so a rejected datagram leaves nothing behind that could pass for a
    // printer.
    EXPECT_EQ(e, Encontrada{});
  }
  // Garbage that mentions Bambu somewhere is read without harm.
  std::string conBambu = basura + "BaMbU";
  // The word is found in any letter case. With no usable `Location` in the noise, the address is
  // the sender's.
  auto [e, hay] = parseSSDPBambu(conBambu, "10.0.0.6");
  EXPECT_TRUE(hay);
  EXPECT_EQ(e.IP, "10.0.0.6");
}

TEST(Busqueda, RangosPrivados) {
  struct Caso {
    Red ip;
    bool privada;
  };
  // Both sides of each border: 172.16 to 172.31 is private but 172.15 and 172.32 are not, and
  // 192.168 sits between 192.167 and 192.169. Link-local (169.254), carrier-grade NAT (100.64) and
  // loopback addresses are left out as well.
  const Caso casos[] = {
      {{10, 0, 0, 1}, true},      {{10, 255, 255, 254}, true}, {{172, 16, 0, 1}, true},
      {{172, 31, 255, 1}, true},  {{172, 15, 0, 1}, false},    {{172, 32, 0, 1}, false},
      {{192, 168, 1, 20}, true},  {{192, 169, 1, 1}, false},   {{192, 167, 1, 1}, false},
      {{169, 254, 3, 4}, false},  {{100, 64, 0, 1}, false},    {{127, 0, 0, 1}, false},
      {{8, 8, 8, 8}, false},      {{11, 0, 0, 1}, false},      {{9, 255, 255, 255}, false},
  };
  for (const auto& c : casos) EXPECT_EQ(esPrivada(c.ip), c.privada) << textoIP(c.ip);
}

TEST(Busqueda, FormaIPv4DeUnaDireccion) {
  EXPECT_EQ(ipv4De("192.168.1.9"), (Red{192, 168, 1, 9}));
  // An IPv4 address written in its IPv6-mapped form counts as the IPv4 one; a real IPv6 address
  // has no such form.
  EXPECT_EQ(ipv4De("::ffff:10.1.2.3"), (Red{10, 1, 2, 3}));
  EXPECT_EQ(ipv4De("fe80::1"), std::nullopt);
  EXPECT_EQ(ipv4De("impresora.local"), std::nullopt);
  // An octet above 255 makes the whole text invalid; it is not cut or wrapped.
  EXPECT_EQ(ipv4De("192.168.1.300"), std::nullopt);
  EXPECT_EQ(ipv4De(""), std::nullopt);
}

TEST(Busqueda, ListaDeHostsSinRepetidos) {
  // One address stands for its whole /24, from .1 to .254. The network and broadcast addresses are
  // skipped, but the machine's own .20 stays in the list.
  auto una = listaHosts({{192, 168, 1, 20}});
  ASSERT_EQ(una.size(), 254u);
  EXPECT_EQ(una.front(), "192.168.1.1");
  EXPECT_EQ(una.back(), "192.168.1.254");
  // Two interfaces in one /24: every host once.
  EXPECT_EQ(listaHosts({{192, 168, 1, 20}, {192, 168, 1, 77}}), una);
  auto dos = listaHosts({{10, 0, 5, 9}, {192, 168, 1, 20}, {10, 0, 5, 200}});
  // Two networks of 254 hosts each. The third address falls in 10.0.5 again and adds none, and the
  // networks keep the order in which they first appeared.
  ASSERT_EQ(dos.size(), 508u);
  EXPECT_EQ(dos[0], "10.0.5.1");
  EXPECT_EQ(dos[253], "10.0.5.254");
  EXPECT_EQ(dos[254], "192.168.1.1");
  EXPECT_TRUE(listaHosts({}).empty());
}

Encontrada enc(std::string tipo, std::string ip, std::string serie = "", std::string nombre = "") {
  Encontrada e;
  e.Tipo = std::move(tipo);
  e.IP = std::move(ip);
  e.Serie = std::move(serie);
  e.Nombre = std::move(nombre);
  return e;
}

// Entries are matched by type and address together. A newcomer replaces the stored entry, except
// when the stored one has a serial number and the newcomer has none: a port scan knows less than
// an answer from the printer itself.
TEST(Busqueda, ReglaDeLaTablaDeMezcla) {
  struct Caso {
    std::string nombre;
    std::vector<Encontrada> llegan;
    std::vector<Encontrada> quedan;
  };
  const std::vector<Caso> casos = {
      {"el que tiene serie no lo pisa el escaneo",
       {enc("elegoo", "10.0.0.5", "MB1", "Centauri"), enc("elegoo", "10.0.0.5", "", "Elegoo")},
       {enc("elegoo", "10.0.0.5", "MB1", "Centauri")}},
      {"el que tiene serie pisa al del escaneo",
       {enc("elegoo", "10.0.0.5", "", "Elegoo"), enc("elegoo", "10.0.0.5", "MB1", "Centauri")},
       {enc("elegoo", "10.0.0.5", "MB1", "Centauri")}},
      {"sin serie ninguno: gana el último",
       {enc("klipper", "10.0.0.5", "", "a"), enc("klipper", "10.0.0.5", "", "b")},
       {enc("klipper", "10.0.0.5", "", "b")}},
      {"con serie los dos: gana el último",
       {enc("bambu", "10.0.0.5", "S1", "a"), enc("bambu", "10.0.0.5", "S2", "b")},
       {enc("bambu", "10.0.0.5", "S2", "b")}},
      {"misma dirección y otro tipo: dos registros, por tipo",
       {enc("prusalink", "10.0.0.5"), enc("klipper", "10.0.0.5")},
       {enc("klipper", "10.0.0.5"), enc("prusalink", "10.0.0.5")}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // A new table for each row, filled in the order given, because the outcome depends on who
    // arrives last.
    TablaEncontradas t;
    for (const auto& e : c.llegan) t.agregar(e);
    EXPECT_EQ(t.lista(), c.quedan);
  }
}

TEST(Busqueda, OrdenNumericoYCoherente) {
  // Ordered by the number and not the text: .9 comes before .10, which as text would be the other
  // way round. Equal addresses go by type, and the IPv6-mapped entry takes its place among the
  // IPv4 ones.
  const std::vector<Encontrada> esperado = {
      enc("bambu", "10.0.0.5"),        enc("klipper", "192.168.1.2"),   enc("flashforge", "192.168.1.9"),
      enc("elegoo", "192.168.1.10"),   enc("klipper", "192.168.1.10"),  enc("octoprint", "192.168.1.100"),
      enc("bambu", "::ffff:192.168.1.101"),
      // Addresses that are not IPv4 go last, by text and then type.
      enc("bambu", "fe80::1"),         enc("elegoo", "fe80::1"),        enc("bambu", "impresora.local"),
  };
  // Fixed seed: the same 50 shuffles on each run, so a failure can be reproduced.
  std::mt19937 azar(7);
  for (int i = 0; i < 50; ++i) {
    auto v = esperado;
    std::shuffle(v.begin(), v.end(), azar);
    std::sort(v.begin(), v.end(), antesEnLista);
    ASSERT_EQ(v, esperado);
  }
  // A strict weak order: irreflexive and never both ways.
  for (const auto& a : esperado) {
    EXPECT_FALSE(antesEnLista(a, a));
    for (const auto& b : esperado) EXPECT_FALSE(antesEnLista(a, b) && antesEnLista(b, a));
  }
}

}  // namespace
}  // namespace fjdx
