// The access rule, case by case: which requests pass, which are refused with
// 403 and which are asked for the access code (401).
#include <gtest/gtest.h>

#include "servidor/acceso.hpp"

namespace fjdx {
namespace {

// Each row becomes a request through peticion(), and permitido() judges it against the fixed code
// 123456. The two expected answers are checked apart, because a request can be allowed and still
// lack the code: that pair is the one answered with 401. The second test pins how nombreHost()
// takes the port off the host text, which decides the odd host rows of the first table.
struct Caso {
  const char* nombre;
  const char* host;
  // Independent of host, so a row can pair a remote peer with a local name and show that the name
  // alone proves nothing.
  bool loopback;     // the peer's address
  const char* fjdx;  // nullptr: header absent
  const char* codigo;
  bool red;
  bool permitido;
  // Stays true in refused rows where no code is owed, such as those outside network mode.
  bool codigoOk;
};

PeticionCtl peticion(const Caso& c) {
  PeticionCtl r;
  r.host = c.host;
  r.remoto = c.loopback ? "127.0.0.1" : "192.168.1.50";
  r.remotoLoopback = c.loopback;
  // A null pointer leaves the header out altogether, which is a different case from sending "0".
  if (c.fjdx) r.cabeceras.emplace_back("X-FJDX", c.fjdx);
  if (c.codigo) r.cabeceras.emplace_back("X-Codigo", c.codigo);
  return r;
}

TEST(Acceso, TablaDeCasos) {
  const Caso casos[] = {
      // Outside network mode: local requests only, always with X-FJDX: 1.
      {"localhost con puerto", "localhost:7731", true, "1", nullptr, false, true, true},
      {"127.0.0.1 con puerto", "127.0.0.1:7731", true, "1", nullptr, false, true, true},
      {"::1 entre corchetes", "[::1]:7731", true, "1", nullptr, false, true, true},
      {"sin puerto", "localhost", true, "1", nullptr, false, true, true},
      {"::1 sin corchetes", "::1", true, "1", nullptr, false, true, true},
      {"otro nombre que apunta a loopback", "evil.example:7731", true, "1", nullptr, false, false, true},
      {"nombre en mayúsculas", "LOCALHOST:7731", true, "1", nullptr, false, false, true},
      {"::1 entre corchetes sin puerto", "[::1]", true, "1", nullptr, false, false, true},
      {"remoto que dice ser localhost", "localhost:7731", false, "1", nullptr, false, false, true},
      {"sin X-FJDX", "localhost:7731", true, nullptr, nullptr, false, false, true},
      {"X-FJDX 0", "localhost:7731", true, "0", nullptr, false, false, true},
      {"X-FJDX con otro valor", "localhost:7731", true, "true", nullptr, false, false, true},
      // Network mode: local requests need no code; others need the right one.
      {"red, local sin código", "127.0.0.1:7731", true, "1", nullptr, true, true, true},
      {"red, remoto sin código", "192.168.1.10:7731", false, "1", nullptr, true, true, false},
      {"red, remoto con código erróneo", "192.168.1.10:7731", false, "1", "000000", true, true, false},
      {"red, remoto con el código", "192.168.1.10:7731", false, "1", "123456", true, true, true},
      {"red, remoto que dice localhost", "localhost:7731", false, "1", nullptr, true, true, false},
      {"red, remoto con código pero sin X-FJDX", "192.168.1.10:7731", false, nullptr, "123456", true, false,
       true},
      {"red, código con espacio", "192.168.1.10:7731", false, "1", "123456 ", true, true, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    Acceso a = permitido(peticion(c), c.red, "123456");
    EXPECT_EQ(a.permitido, c.permitido);
    EXPECT_EQ(a.codigoOk, c.codigoOk);
  }
}

TEST(Acceso, NombreHost) {
  // A single colon, or a closing bracket followed by one, marks a port. "a:b:c" and "::1" have
  // several colons and come back whole, so a bare ::1 is accepted; "[::1]" keeps its brackets and
  // so does not match ::1.
  const std::pair<const char*, const char*> casos[] = {
      {"localhost:7731", "localhost"}, {"[::1]:7731", "::1"},   {"[::1]", "[::1]"},
      {"127.0.0.1", "127.0.0.1"},      {"::1", "::1"},          {"a:b:c", "a:b:c"},
      {"", ""},                        {"localhost:", "localhost"},
  };
  for (const auto& [host, nombre] : casos) EXPECT_EQ(nombreHost(host), nombre) << host;
}

}  // namespace
}  // namespace fjdx
