// The brake on code guessing, with a clock of the test's own.
#include <gtest/gtest.h>

#include "servidor/freno.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;
using Reloj = Freno::Reloj;

TEST(Freno, PausaTrasVariosCodigosDistintosYCrece) {
  Freno f;  // 5 wrong codes, then 60 s, doubling
  Reloj::time_point t{};
  const std::string ip = "192.168.1.50";
  for (int i = 0; i < 4; ++i) {
    f.fallo(ip, std::to_string(100000 + i), t);
    EXPECT_EQ(f.espera(ip, t), 0s) << i;
  }
  f.fallo(ip, "999999", t);
  EXPECT_EQ(f.espera(ip, t), 60s);
  EXPECT_EQ(f.espera(ip, t + 59s), 1s);
  EXPECT_EQ(f.espera("192.168.1.51", t), 0s) << "another address is not braked";
  // Guessing on after the pause doubles it, up to the ceiling.
  t += 60s;
  EXPECT_EQ(f.espera(ip, t), 0s);
  f.fallo(ip, "111111", t);
  EXPECT_EQ(f.espera(ip, t), 120s);
  for (int i = 0; i < 12; ++i) {
    t += 1h;
    f.fallo(ip, std::to_string(200000 + i), t);
  }
  EXPECT_EQ(f.espera(ip, t), 15min);
  // The right code clears the record.
  f.acierto(ip);
  EXPECT_EQ(f.espera(ip, t), 0s);
}

TEST(Freno, ElMismoCodigoRepetidoNoEsUnIntentoNuevo) {
  Freno f;
  Reloj::time_point t{};
  for (int i = 0; i < 100; ++i) f.fallo("10.0.0.9", "123455", t + i * 1s);
  EXPECT_EQ(f.espera("10.0.0.9", t + 100s), 0s);
}

TEST(Freno, IPv6CuentaPorSuPrefijo) {
  Freno f;
  Reloj::time_point t{};
  for (int i = 0; i < 5; ++i) f.fallo("fd00:1:2:3::" + std::to_string(i + 1), std::to_string(i), t);
  EXPECT_GT(f.espera("fd00:1:2:3:ffff::7", t), 0s) << "any address of the same /64";
  EXPECT_EQ(f.espera("fd00:1:2:4::1", t), 0s);
  EXPECT_EQ(Freno::clave("::ffff:192.168.1.5"), "::ffff:192.168.1.5");
}

TEST(Freno, LaTablaNoCreceSinLimite) {
  Freno f(Freno::Opciones{.maxDirecciones = 100});
  Reloj::time_point t{};
  for (int i = 0; i < 10'000; ++i) f.fallo("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), "1", t);
  EXPECT_LE(f.direcciones(), 100u);
}

}  // namespace
}  // namespace fjdx
