// Masks of secrets and the cleaning of settings the page sends back.
#include <gtest/gtest.h>

#include "servidor/api.hpp"

namespace fjdx {
namespace {

// Six bullets stand for a secret hidden completely; four are the prefix before its last two
// characters.
const std::string B6 = "••••••";
const std::string B4 = "••••";

TEST(Vista, Mascaras) {
  struct {
    std::string entrada, larga, corta;
  } casos[] = {
      {"", "", ""},
      {"7", B6, B6},
      {"ab", B6, B6},
      {"abc", B6, B4 + "bc"},
      {"12345678", B6, B4 + "78"},
      {"añ", B6, B6},          // two characters, three bytes
      {"xyzñé", B6, B4 + "ñé"},  // the last two characters whole
  };
  // The short mask shows the last two characters only from three upwards, since with "ab" they
  // would be the whole secret. Length is counted in characters, not bytes: "añ" stays hidden.
  for (const auto& c : casos) {
    EXPECT_EQ(mascara(c.entrada), c.larga) << c.entrada;
    EXPECT_EQ(mascaraCorta(c.entrada), c.corta) << c.entrada;
  }
  EXPECT_TRUE(esMascara(B6));
  EXPECT_TRUE(esMascara(B4 + "78"));
  // Two bullets side by side are enough to count as a mask, wherever they stand; separated ones
  // are not.
  EXPECT_TRUE(esMascara("x••y"));
  EXPECT_FALSE(esMascara("•x•"));
  EXPECT_FALSE(esMascara("secreto"));
}

TEST(Vista, Limpiar) {
  // These saved secrets return when the page sends a mask back. An empty field is different: it
  // means erase, so "" must not bring "pass" back.
  ImpCfg guardada{.ID = "p1", .Codigo = "12345678", .Clave = "pass", .APIKey = "KEY"};
  struct Caso {
    const char* nombre;
    ImpCfg recibida;
    ImpCfg esperada;
  } casos[] = {
      {"máscaras devueltas sin tocar conservan lo guardado",
       {.ID = "p1", .Tipo = "klipper", .IP = " 10.0.0.5 ", .Codigo = B4 + "78", .Clave = B6, .APIKey = B6},
       {.ID = "p1", .Tipo = "klipper", .IP = "10.0.0.5", .Codigo = "12345678", .Clave = "pass", .APIKey = "KEY"}},
      {"clave vacía la borra; secretos nuevos recortados",
       {.ID = "p1", .Tipo = "octoprint", .Codigo = " 99 ", .Clave = "", .APIKey = "\tNEW\n"},
       {.ID = "p1", .Tipo = "octoprint", .Codigo = "99", .Clave = "", .APIKey = "NEW"}},
      {"bambu: serie en mayúsculas y recortada",
       {.ID = "p1", .Tipo = "bambu", .IP = "1.2.3.4", .Serie = " 01p00a123 ", .Codigo = B4 + "78"},
       {.ID = "p1", .Tipo = "bambu", .IP = "1.2.3.4", .Serie = "01P00A123", .Codigo = "12345678"}},
      {"otro tipo: la serie no cambia de caso",
       {.ID = "p1", .Tipo = "elegoo", .Serie = "abc", .Usuario = " maker "},
       {.ID = "p1", .Tipo = "elegoo", .Serie = "abc", .Usuario = "maker"}},
      {"id, nombre, tipo y puerto intactos",
       {.ID = " p1 ", .Nombre = " Mi impresora ", .Tipo = "Klipper", .Puerto = 7125},
       {.ID = " p1 ", .Nombre = " Mi impresora ", .Tipo = "Klipper", .Puerto = 7125}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // Both sides are compared as JSON text, which covers all the fields aJson() writes at once and
    // prints a readable difference.
    EXPECT_EQ(aTexto(aJson(limpiar(c.recibida, guardada))), aTexto(aJson(c.esperada)));
  }
  // Without saved settings a mask becomes empty rather than being stored.
  EXPECT_EQ(limpiar(ImpCfg{.ID = "nueva", .Clave = B6}, ImpCfg{}).Clave, "");
}

TEST(Vista, VistaImpEnmascaraYAnadeVivo) {
  // The one-character code must come out as six bullets, the same as the long password, so the
  // mask doesn't give its length away.
  ImpCfg c{.ID = "p1", .Nombre = "Prusa", .Tipo = "prusalink", .IP = "10.0.0.9", .Codigo = "7",
           .Usuario = "maker", .Clave = "secreto"};
  // Without a known state "vivo" is still present, as null. The empty API key is left out
  // altogether.
  JsonO sin = vistaImp(c, std::nullopt);
  EXPECT_EQ(aTexto(sin),
            R"({"id":"p1","nombre":"Prusa","tipo":"prusalink","ip":"10.0.0.9","codigo":"••••••",)"
            R"("usuario":"maker","clave":"••••••","vivo":null,"modelo":""})");
  Estado e{.Estado = "printing", .Pct = 50, .Restante = 12, .Archivo = "a.gcode"};
  // Name and address are written even when empty, while empty user and secrets are omitted. The
  // percentage is a floating-point number, so 50 appears as 50.0.
  JsonO con = vistaImp(ImpCfg{.ID = "p2", .Tipo = "no"}, e);
  EXPECT_EQ(aTexto(con),
            R"({"id":"p2","nombre":"","tipo":"no","ip":"","vivo":{"estado":"printing","pct":50.0,)"
            R"("restante":12,"archivo":"a.gcode"},"modelo":""})");
}

}  // namespace
}  // namespace fjdx
