/*
 * Checks the helpers that turn loosely typed JSON and hand-typed addresses into numbers, text,
 * file names and host:port pairs. The rule they share is tolerance: a value of the wrong type or
 * form gives a neutral result such as 0 or an empty object instead of an error. The tests keep no
 * common state, and in the tables a failing row prints its input and the rest still run.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "comun/campos.hpp"

namespace fjdx {
namespace {

Json JCampos(const char* s) { return Json::parse(s); }

// Text counts only if all of it, apart from outer spaces, is a finite number: "  7 " gives 7, but
// "7 mm" and "inf" give 0.
TEST(Campos, NumLeeCualquierValor) {
  struct Caso { const char* json; double esperado; } casos[] = {
      {"null", 0},        {"\"  7 \"", 7},   {"\"7 mm\"", 0},  {"true", 1},       {"false", 0},
      {"{}", 0},          {"[1]", 0},        {"\" 41.5 \"", 41.5}, {"\"\"", 0},  {"\"12abc\"", 0},
      {"215.5", 215.5},   {"-3", -3},        {"\"1e3\"", 1000}, {"\"+2\"", 2},    {"\"+-2\"", 0},
      {"\"inf\"", 0},     {"\"nan\"", 0},    {"18446744073709551615", 18446744073709551615.0},
  };
  for (const auto& c : casos) EXPECT_DOUBLE_EQ(num(JCampos(c.json)), c.esperado) << c.json;
}

TEST(Campos, StrEscribeDecimalesSinExponente) {
  struct Caso { const char* json; const char* esperado; } casos[] = {
      {"100.0", "100"}, {"12.5", "12.5"}, {"null", ""},  {"false", "false"}, {"3.0", "3"},
      {"0.1", "0.1"},   {"-2.25", "-2.25"}, {"1.5e21", "1500000000000000000000"},
      {"42", "42"},     {"\" a \"", " a "}, {"-7", "-7"},
  };
  for (const auto& c : casos) EXPECT_EQ(str(JCampos(c.json)), c.esperado) << c.json;
}

// Halves are rounded away from zero, so -0.5 gives -1 and 2.5 gives 3. limita keeps the value
// between 0 and 100 without rounding it.
TEST(Campos, RedondeaYLimita) {
  EXPECT_EQ(redondea(215.5, 0), 216);
  EXPECT_EQ(redondea(-0.5, 0), -1);
  EXPECT_EQ(redondea(2.5, 0), 3);
  EXPECT_EQ(redondea(-2.5, 0), -3);
  EXPECT_DOUBLE_EQ(redondea(47.25, 1), 47.3);
  EXPECT_DOUBLE_EQ(redondea(0.45, 1), 0.5);
  EXPECT_EQ(redondea(0.04, 1), 0);
  EXPECT_EQ(limita(-3), 0);
  EXPECT_EQ(limita(100.4), 100);
  EXPECT_EQ(limita(55.5), 55.5);
}

// The name starts after the last separator of either kind, so a path that ends in one has no name.
TEST(Campos, BaseArchivo) {
  EXPECT_EQ(baseArchivo("C:\\gcodes\\caja.gcode"), "caja.gcode");
  EXPECT_EQ(baseArchivo("/usr/data/gcodes/a b.gcode"), "a b.gcode");
  EXPECT_EQ(baseArchivo("models/"), "");
  EXPECT_EQ(baseArchivo("a\\b/c.gcode"), "c.gcode");
  EXPECT_EQ(baseArchivo("plate.3mf"), "plate.3mf");
}

// A port in the address wins, then the configured one unless it is 0, then the default:
// "voron.local:7126/" with 7000 and 7125 keeps 7126. An IPv6 host comes out in brackets.
TEST(Campos, HostPuerto) {
  struct Caso { const char* dir; int puerto; int defecto; const char* esperado; } casos[] = {
      {"http://192.168.1.20/", 0, 7125, "192.168.1.20:7125"},
      {" 192.168.1.20:8080 ", 80, 80, "192.168.1.20:8080"},
      {"192.168.1.20", 8081, 80, "192.168.1.20:8081"},
      {"fe80::1", 0, 80, "[fe80::1]:80"},
      {"[fe80::1]:8883", 0, 8883, "[fe80::1]:8883"},
      {"https://192.168.1.30", 0, 80, "192.168.1.30:80"},
      {"http://https://impresora.local", 0, 80, "impresora.local:80"},
      {"HTTP://10.0.0.5", 0, 80, "[HTTP://10.0.0.5]:80"},  // the prefixes are case-sensitive
      {"[::1]", 0, 7125, "[::1]:7125"},
      {"voron.local:7126/", 7000, 7125, "voron.local:7126"},
  };
  for (const auto& c : casos) EXPECT_EQ(hostPuerto(c.dir, c.puerto, c.defecto), c.esperado) << c.dir;
}

TEST(Campos, MapaYCampoToleranTiposErroneos) {
  Json j = JCampos(R"({"a": 5, "b": {"c": 1}})");
  EXPECT_TRUE(mapa(campo(j, "a")).is_object());
  EXPECT_TRUE(mapa(campo(j, "a")).empty());
  EXPECT_TRUE(campo(campo(j, "a"), "x").is_null());
  EXPECT_EQ(num(campo(mapa(campo(j, "b")), "c")), 1);
  EXPECT_TRUE(campo(j, "falta").is_null());
}

// Values out of range stop at the limits of a 32-bit int and NaN gives 0, since converting them
// directly would be undefined behaviour in C++.
TEST(Campos, TruncarNoDesborda) {
  EXPECT_EQ(truncar(12.9), 12);
  EXPECT_EQ(truncar(-12.9), -12);
  EXPECT_EQ(truncar(1e300), 2147483647);
  EXPECT_EQ(truncar(-1e300), -2147483647 - 1);
  EXPECT_EQ(truncar(std::nan("")), 0);
}

}  // namespace
}  // namespace fjdx
