// Answer forms and the request-body rule of the control API.
#include <gtest/gtest.h>

#include "servidor/respuestas.hpp"

namespace fjdx {
namespace {

// Compares names exactly, case included, and returns the first match. The marker keeps an absent
// header apart from an empty one.
std::string cabecera(const RespuestaCtl& r, const std::string& k) {
  for (const auto& [n, v] : r.cabeceras)
    if (n == k) return v;
  return "<ausente>";
}

TEST(Respuestas, ResponderEscribeJSONConSaltoYCabeceras) {
  // "b" is written before "a": JsonO keeps the order of insertion.
  RespuestaCtl r = responder(201, JsonO{{"b", 1}, {"a", "ñ"}});
  EXPECT_EQ(r.estado, 201);
  EXPECT_EQ(r.cuerpo, "{\"b\":1,\"a\":\"ñ\"}\n");
  EXPECT_EQ(cabecera(r, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(cabecera(r, "Cache-Control"), "no-store");
}

TEST(Respuestas, ResponderNoFallaConUTF8Roto) {
  // 0xff never occurs in valid UTF-8. The literal is split because "\xffb" would take the b as
  // another hex digit.
  RespuestaCtl r = responder(200, Json{{"x", std::string("a\xff" "b")}});
  EXPECT_EQ(r.estado, 200);
  EXPECT_TRUE(leerJSON(r.cuerpo).has_value()) << r.cuerpo;
}

TEST(Respuestas, FalloCapitaliza) {
  const std::pair<const char*, const char*> casos[] = {
      {"datos incompletos", "Datos incompletos"},
      {"ácido en la boquilla", "Ácido en la boquilla"},
      {"ñandú", "Ñandú"},
      {"HTTP 400", "HTTP 400"},
      {"", ""},
  };
  // Only the first character changes, and as a whole: "á" is two bytes and becomes "Á". An empty
  // text passes through unchanged.
  for (const auto& [texto, esperado] : casos) {
    RespuestaCtl r = fallo(Error::nuevo(texto));
    EXPECT_EQ(r.estado, 400);
    EXPECT_EQ(cabecera(r, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.cuerpo, aTexto(Json{{"error", esperado}}) + "\n");
  }
}

TEST(Respuestas, LeerCuerpo) {
  PeticionCtl r;
  // One value from the start: what follows is ignored.
  r.cuerpo = R"({"ID":"p1","Tipo":"klipper","otra":3} basura)";
  ImpCfg c;
  // This overload returns an error, so false means success; the one without a target returns a
  // value, where false means failure.
  ASSERT_FALSE(leerCuerpo(r, c)) << "claves sin distinguir mayúsculas, desconocidas ignoradas";
  EXPECT_EQ(c.ID, "p1");
  EXPECT_EQ(c.Tipo, "klipper");

  r.cuerpo = R"({"id":"p1","puerto":"80"})";
  ImpCfg c2;
  EXPECT_TRUE(leerCuerpo(r, c2)) << "un tipo equivocado es un fallo al leer";

  r.cuerpo = "{\"id\":";
  auto v = leerCuerpo(r);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().texto().starts_with("no es JSON válido")) << v.error().texto();

  r.cuerpo = "";
  EXPECT_FALSE(leerCuerpo(r));

  r.cuerpo = "{}";
  // The flag decides even though "{}" would parse.
  r.cuerpoExcedido = true;
  v = leerCuerpo(r);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().texto(), "el cuerpo de la petición supera 1 MiB");

  r.cuerpoExcedido = false;
  // The two quotes take the text to kMaxCuerpoAPI + 2 bytes. The flag is off, so the length alone
  // has to trigger the refusal.
  r.cuerpo = "\"" + std::string(kMaxCuerpoAPI, 'x') + "\"";
  v = leerCuerpo(r);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().texto(), "el cuerpo de la petición supera 1 MiB");
}

}  // namespace
}  // namespace fjdx
