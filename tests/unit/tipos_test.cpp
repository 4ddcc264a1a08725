#include <gtest/gtest.h>

#include "comun/texto.hpp"
#include "comun/tipos.hpp"

namespace fjdx {
namespace {

TEST(Tipos, EstadoOmiteCerosYVacios) {
  Estado e{.Estado = "idle", .Pct = 0, .Restante = 0, .Archivo = ""};
  EXPECT_EQ(aTexto(aJson(e)), R"({"estado":"idle","pct":0.0,"restante":0,"archivo":""})");
  e = Estado{"printing", 12.5, 30, "a.gcode", 3, 100, 215, 60, "x"};
  EXPECT_EQ(aTexto(aJson(e)),
            R"({"estado":"printing","pct":12.5,"restante":30,"archivo":"a.gcode","capa":3,"capas":100,)"
            R"("tBoquilla":215.0,"tCama":60.0,"error":"x"})");
}

TEST(Tipos, ImpCfgEnOrdenYSinVacios) {
  ImpCfg c{.ID = "7", .Nombre = "Voron", .Tipo = "klipper", .IP = "10.0.0.2"};
  EXPECT_EQ(aTexto(aJson(c)), R"({"id":"7","nombre":"Voron","tipo":"klipper","ip":"10.0.0.2"})");
  c.Puerto = 7125;
  c.APIKey = "k";
  EXPECT_EQ(aTexto(aJson(c)),
            R"({"id":"7","nombre":"Voron","tipo":"klipper","ip":"10.0.0.2","puerto":7125,"apikey":"k"})");
}

TEST(Tipos, LecturaToleranteSinDistinguirMayusculas) {
  ImpCfg c;
  Error err = desdeJson(Json::parse(R"({"ID":"5","Tipo":"klipper","puerto":"80","IP":"1.2.3.4","otra":1})"), c);
  EXPECT_TRUE(err);  // "puerto" has the wrong type
  EXPECT_EQ(c.ID, "5");
  EXPECT_EQ(c.Tipo, "klipper");
  EXPECT_EQ(c.IP, "1.2.3.4");  // read although it comes after the bad field
  EXPECT_EQ(c.Puerto, 0);
}

TEST(Tipos, ConfigCampoPorCampo) {
  Config c;
  c.Site = "https://defecto";
  Error err = desdeJson(Json::parse(R"({"site":"https://mi.taller","arranque":"no","tema":5,
      "impresoras":{"b":{"tipo":"klipper","puerto":"x","ip":"10.0.0.9"},"a":{"tipo":"bambu"},"c":7}})"), c);
  EXPECT_TRUE(err);
  EXPECT_EQ(c.Site, "https://mi.taller");
  EXPECT_TRUE(c.Arranque);
  EXPECT_EQ(c.Tema, "");
  ASSERT_EQ(c.Impresoras.size(), 2u);
  EXPECT_EQ(c.Impresoras["b"].IP, "10.0.0.9");
  // Written back with printers in sorted order and the keys in field order.
  EXPECT_EQ(aTexto(aJson(c)),
            R"({"site":"https://mi.taller","impresoras":{"a":{"id":"","nombre":"","tipo":"bambu","ip":""},)"
            R"("b":{"id":"","nombre":"","tipo":"klipper","ip":"10.0.0.9"}},"tema":"","arranque":true})");
  Config d;
  desdeJson(Json::parse(R"({"impresoras":null,"arranque":false})"), d);
  EXPECT_TRUE(d.Impresoras.empty());
  EXPECT_FALSE(d.Arranque);
}

TEST(Tipos, LeerValorTomaSoloElPrimero) {
  auto v = leerValor(R"({"on":true} basura)");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["on"], true);
  EXPECT_FALSE(leerValor("").has_value());
  EXPECT_FALSE(leerValor("{\"a\":").has_value());
  EXPECT_FALSE(leerJSON("{} x").has_value());
}

TEST(Tipos, JSONHostilSeRechazaSinRomper) {
  auto anidado = [](std::size_t n, std::string dentro) {
    return std::string(n, '[') + dentro + std::string(n, ']');
  };
  // At the limit it is read; one level more, or a hundred thousand, is refused
  // before decoding, in leerJSON and leerValor alike.
  EXPECT_TRUE(leerJSON(anidado(kMaxProfundidad, "\"a\"")).has_value());
  for (std::size_t n : {kMaxProfundidad + 1, std::size_t(100'000)}) {
    std::string t = "{\"filename\":" + anidado(n, "1") + "}";
    auto j = leerJSON(t);
    ASSERT_FALSE(j.has_value()) << n;
    EXPECT_NE(j.error().texto().find("anidado"), std::string::npos) << j.error().texto();
    EXPECT_FALSE(leerValor(t).has_value()) << n;
  }
  // Brackets inside texts (escaped quotes included) are not nesting.
  auto t = leerJSON("{\"a\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)["a"].get<std::string>().size(), 2001u);
  // Too many values: refused however shallow.
  std::string ancho = "[";
  for (std::size_t i = 0; i <= kMaxValores; ++i) ancho += "{},";
  ancho += "{}]";
  EXPECT_FALSE(leerJSON(ancho).has_value());
  // One text of more than 1 MiB: refused, whether it ends or not.
  EXPECT_TRUE(leerJSON("\"" + std::string(1 << 20, 'x') + "\"").has_value());
  EXPECT_FALSE(leerJSON("[\"" + std::string((1 << 20) + 2, 'x') + "\"]").has_value());
  // An error never quotes more than a few hundred bytes of the input.
  auto largo = leerJSON("\"" + std::string(4 << 20, 'x'));
  ASSERT_FALSE(largo.has_value());
  EXPECT_LE(largo.error().texto().size(), kMaxCita + 40) << largo.error().texto().substr(0, 80);
}

TEST(Tipos, JSONConBytesLatin1SeLeeConReemplazo) {
  const std::string ff = "{\"state\":\"printing\",\"filename\":\"pieza_\xF1.gcode\"}";
  for (bool primero : {false, true}) {
    auto j = primero ? leerValor(ff + " \xF1 resto") : leerJSON(ff);
    ASSERT_TRUE(j.has_value()) << j.error().texto();
    EXPECT_EQ((*j)["filename"], "pieza_\xEF\xBF\xBD.gcode");
    EXPECT_EQ((*j)["state"], "printing");
  }
  // A bare text, and bytes of every kind of fault around valid sequences.
  EXPECT_EQ(*leerValor("\"a\xF1\" x"), "a\xEF\xBF\xBD");
  EXPECT_EQ(*leerJSON("[\"\xC3\xB1\xC3\", \"\xE2\x82\xAC\xFF\"]"),
            Json::parse("[\"\xC3\xB1\xEF\xBF\xBD\", \"\xE2\x82\xAC\xEF\xBF\xBD\"]"));
}

TEST(Tipos, TextoConUtf8InvalidoNoRompe) {
  Estado e{.Estado = "idle", .Archivo = std::string("caja\xff.gcode")};
  EXPECT_NO_THROW((void)aTexto(aJson(e)));
}

}  // namespace
}  // namespace fjdx
