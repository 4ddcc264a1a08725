#include <gtest/gtest.h>

#include "comun/texto.hpp"

namespace fjdx {
namespace {

TEST(Texto, CitaComoPorcentajeQ) {
  struct Caso { std::string entrada, esperado; } casos[] = {
      {"Bambu", "\"Bambu\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"a\nb\tc\x01", "\"a\\nb\\tc\\x01\""},
      {"ñandú", "\"ñandú\""},
      {std::string("x\xff"), "\"x\\xff\""},
  };
  for (const auto& c : casos) EXPECT_EQ(cita(c.entrada), c.esperado);
}

TEST(Texto, CapitalizarMantieneLetrasMultibyte) {
  EXPECT_EQ(capitalizar("datos incompletos"), "Datos incompletos");
  EXPECT_EQ(capitalizar("ácido"), "Ácido");
  EXPECT_EQ(capitalizar("ñu"), "Ñu");
  EXPECT_EQ(capitalizar("¿qué?"), "¿qué?");
  EXPECT_EQ(capitalizar(""), "");
  EXPECT_EQ(capitalizar("Ya"), "Ya");
}

TEST(Texto, Recortar) {
  EXPECT_EQ(recortar(" \t a b \r\n"), "a b");
  EXPECT_EQ(recortar("   "), "");
}

}  // namespace
}  // namespace fjdx
