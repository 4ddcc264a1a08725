/*
 * Runs the text helpers on ASCII, multibyte letters and broken UTF-8, and compares the results
 * with literal expected strings. The cases share no state.
 */
#include <gtest/gtest.h>

#include "comun/texto.hpp"

namespace fjdx {
namespace {

// Valid multibyte letters pass unescaped, while control characters and stray bytes become \x
// escapes.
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
  // The first character has no uppercase form, so the q behind it stays small.
  EXPECT_EQ(capitalizar("¿qué?"), "¿qué?");
  EXPECT_EQ(capitalizar(""), "");
  EXPECT_EQ(capitalizar("Ya"), "Ya");
}

TEST(Texto, Utf8LimpioCambiaSoloLoInvalido) {
  struct Caso { std::string entrada, esperado; } casos[] = {
      {"pieza_ñ.gcode", "pieza_ñ.gcode"},
      {"pieza_\xF1.gcode", "pieza_\xEF\xBF\xBD.gcode"},        // Latin-1 ñ
      {"a\xC3", "a\xEF\xBF\xBD"},                               // cut sequence
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : casos) {
    EXPECT_EQ(utf8Limpio(c.entrada), c.esperado) << c.entrada;
    // A text counts as valid exactly when cleaning leaves it unchanged.
    EXPECT_EQ(utf8Valido(c.entrada), c.entrada == c.esperado) << c.entrada;
  }
}

TEST(Texto, AcotarCortaEnUnCaracterEntero) {
  EXPECT_EQ(acotar("corto", 10), "corto");
  EXPECT_EQ(acotar("0123456789", 10), "0123456789");
  // The limit counts bytes, ellipsis included: 7 kept + 3 = 10.
  EXPECT_EQ(acotar("0123456789abc", 10), "0123456\u2026");  // the ellipsis is 3 bytes
  // "ñ" is two bytes: a cut through it backs off to its start.
  std::string r = acotar("012345ñ89abc", 10);
  // Keeping 7 bytes would split the ñ at bytes 6 and 7, so 6 remain and the result has 9.
  EXPECT_EQ(r, "012345\u2026");
  EXPECT_TRUE(utf8Valido(r));
  std::string enorme(100 << 20, 'x');
  EXPECT_EQ(acotar(enorme).size(), kMaxCita);
}

TEST(Texto, Recortar) {
  EXPECT_EQ(recortar(" \t a b \r\n"), "a b");
  EXPECT_EQ(recortar("   "), "");
}

}  // namespace
}  // namespace fjdx
