// The customer's tracking record: its fields, pieces and per cent, and a seal
// that an independent implementation (Python's `cryptography`, as the site's
// page would) opens from the tracking code alone.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "seg/claves.hpp"
#include "seg/seguimiento.hpp"

namespace fjdx {
namespace {

Json J(const char* s) { return Json::parse(s); }

// Largest count kept: 2^53 - 1, the largest integer the site's page reads exactly.
constexpr const char* kMax = "9007199254740991";

TEST(Seg, NormPiezas) {
  struct Caso { const char* entrada; std::string esperado; } casos[] = {
      // Texts: count, sign (×, x, X, *), name; spaces optional; else the whole text counts 1.
      {R"(["3×tapa", "3 x tapa", "3xtapa", "tapa"])",
       R"([{"h":0,"n":"tapa","t":3},{"h":0,"n":"tapa","t":3},{"h":0,"n":"tapa","t":3},{"h":0,"n":"tapa","t":1}])"},
      {R"([" 12 X  Soporte grande ", "2*base", "0 x tapa", "x tapa"])",
       R"([{"h":0,"n":"Soporte grande","t":12},{"h":0,"n":"base","t":2},{"h":0,"n":"tapa","t":0},{"h":0,"n":"x tapa","t":1}])"},
      // × is one character: another two-byte sign sharing its first byte is no sign,
      // and a × inside the name stays there.
      {R"(["3 ÷ tapa", "2 × caja × grande"])",
       R"([{"h":0,"n":"3 ÷ tapa","t":1},{"h":0,"n":"caja × grande","t":2}])"},
      // Objects: n by str, t rounded and at least 1, h rounded and at least 0.
      {R"([{"n":"a","t":0}, {"n":"b"}, {"n":"c","t":"2.5","h":-3}, {"n":7,"t":1.4,"h":true}, {"n":"d","t":2,"h":5}])",
       R"([{"h":0,"n":"a","t":1},{"h":0,"n":"b","t":1},{"h":0,"n":"c","t":3},{"h":1,"n":"7","t":1},{"h":5,"n":"d","t":2}])"},
      // Absurd counts are clamped, never overflowed.
      {R"(["99999999999999999999 x tapa", {"n":"a","t":1e300,"h":-1e300}])",
       std::string(R"([{"h":0,"n":"tapa","t":)") + kMax + R"(},{"h":0,"n":"a","t":)" + kMax + "}]"},
      // Nothing usable: null.
      {R"(["", "   ", 5, null, [1], {"n":""}, {"t":3}])", "null"},
      {R"([])", "null"},
      {R"("3 x tapa")", "null"},
      {R"({"n":"a"})", "null"},
      {R"(null)", "null"},
  };
  for (const auto& c : casos) EXPECT_EQ(aTexto(normPiezas(J(c.entrada))), c.esperado) << c.entrada;
}

TEST(Seg, PctPedido) {
  struct Caso { const char* pedido; double esperado; } casos[] = {
      {R"({"estado":"listo","piezas":[{"n":"a","t":4,"h":0}]})", 100},
      {R"({"estado":"acabado"})", 100},
      {R"({"estado":"entregado","piezas":"x"})", 100},
      {R"({"estado":"fabricando"})", 10},
      {R"({"estado":"fabricando","piezas":["0 x tapa"]})", 10},
      {R"({"estado":"confirmado"})", 0},
      {R"({"estado":"cancelado"})", 0},
      {R"({"estado":1})", 0},
      {R"({})", 0},
      {R"(null)", 0},
      {R"([1,2])", 0},
      // T = 4 + 2, D = 1: 16.67 rounds to 17.
      {R"({"estado":"fabricando","piezas":[{"n":"a","t":4,"h":1},"2 × caja"]})", 17},
      {R"({"estado":"confirmado","piezas":[{"n":"a","t":4,"h":1},"2 × caja"]})", 17},
      // h above t counts only t; t 0 or missing counts 1.
      {R"({"estado":"fabricando","piezas":[{"n":"a","t":2,"h":5},{"n":"b","t":2,"h":0}]})", 50},
      {R"({"estado":"fabricando","piezas":[{"n":"a","t":0,"h":1}]})", 100},
      {R"({"estado":"fabricando","piezas":[{"n":"a","h":1},{"n":"b","t":1}]})", 50},
      // 12.5 rounds half away from zero.
      {R"({"estado":"fabricando","piezas":[{"n":"a","t":8,"h":1}]})", 13},
      // Clamped counts still give a sane per cent.
      {R"({"estado":"fabricando","piezas":["99999999999999999999 x a",{"n":"b","t":1e300,"h":1e300}]})", 50},
  };
  for (const auto& c : casos) EXPECT_EQ(pctPedido(J(c.pedido)), c.esperado) << c.pedido;
}

TEST(Seg, Ultimos) {
  EXPECT_EQ(ultimos(J("[1,2,3,4]"), 2), J("[3,4]"));
  EXPECT_EQ(ultimos(J("[1,2]"), 5), J("[1,2]"));
  EXPECT_EQ(ultimos(J("[1,2]"), 0), J("[]"));
  EXPECT_EQ(ultimos(J(R"({"a":1})"), 5), J("[]"));
  EXPECT_EQ(ultimos(J("null"), 5), J("[]"));
}

TEST(Seg, CamposClienteCopiaSoloLoDelCliente) {
  Json pedido = J(R"({
    "code": "SECRETO-77", "user_id": "u1", "precio": 30, "cliente": "Ana", "numero": 1042,
    "estado": "fabricando", "hist": {"fabricando": "2024-05-01"}, "prevista": "2024-05-10",
    "entrega": "envío", "nota": null, "transportista": "SEUR", "trackNum": 123.5, "trackUrl": "https://t/1",
    "piezas": [{"n":"tapa","t":4,"h":1}, "2 × caja"],
    "novedades": [{"f": 1714550400, "txt": "Empezamos", "foto": null, "extra": 1}, "suelta"],
    "incidencias": [{"f": "ayer", "tipo": "", "respuesta": "ok", "decision": 2, "privado": "x"}, 7],
    "impresion": {"pieza": "tapa", "pct": 37.5, "real": "true", "ini": "10:00", "fin": null,
                  "actualizado": "2024-05-02T10:00:00Z", "impId": "p1", "impNombre": "X1", "restante": 12},
    "actualizado": "2024-05-02T10:00:05Z"
  })");
  std::string esperado =
      R"({"cliente":"Ana","numero":"1042","piezas":[{"h":1,"n":"tapa","t":4},{"h":0,"n":"caja","t":2}],)"
      R"("pct":17,"estado":"fabricando","hist":{"fabricando":"2024-05-01"},"prevista":"2024-05-10",)"
      R"("entrega":"envío","nota":"","transportista":"SEUR","trackNum":"123.5","trackUrl":"https://t/1",)"
      R"("novedades":[{"f":1714550400,"txt":"Empezamos","foto":""},{"f":null,"txt":"","foto":""}],)"
      R"("impresion":{"actualizado":"2024-05-02T10:00:00Z","fin":"","ini":"10:00","pct":37.5,"pieza":"tapa","real":false},)"
      R"("incidencias":[{"f":"ayer","tipo":"otro","respuesta":"ok","decision":"2"},)"
      R"({"f":null,"tipo":"otro","respuesta":"","decision":""}],)"
      R"("actualizado":"2024-05-02T10:00:05Z"})";
  EXPECT_EQ(aTexto(camposCliente(pedido)), esperado);

  pedido["impresion"]["real"] = true;
  EXPECT_EQ(camposCliente(pedido)["impresion"]["real"], true);
}

TEST(Seg, CamposClienteDeUnPedidoVacio) {
  static const std::vector<std::string> claves = {
      "cliente", "numero",  "piezas",        "pct",      "estado",   "hist",
      "prevista", "entrega", "nota",         "transportista", "trackNum", "trackUrl",
      "novedades", "impresion", "incidencias", "actualizado"};
  // RFC 3339 in UTC with up to nine fractional digits, no trailing zero.
  static const RE2 rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)");
  for (const char* p : {"{}", "null", "[1]", R"({"hist":null,"entrega":"","actualizado":""})"}) {
    JsonO r = camposCliente(J(p));
    std::vector<std::string> vistas;
    for (const auto& [k, v] : r.items()) vistas.push_back(k);
    EXPECT_EQ(vistas, claves) << p;
    EXPECT_TRUE(r["piezas"].is_null()) << p;
    EXPECT_EQ(r["pct"], 0) << p;
    EXPECT_TRUE(r["estado"].is_null()) << p;
    EXPECT_EQ(r["hist"], JsonO::object()) << p;
    EXPECT_EQ(r["entrega"], "recogida") << p;
    EXPECT_EQ(r["novedades"], JsonO::array()) << p;
    EXPECT_TRUE(r["impresion"].is_null()) << p;
    EXPECT_EQ(r["incidencias"], JsonO::array()) << p;
    std::string act = r["actualizado"].get<std::string>();
    EXPECT_TRUE(RE2::FullMatch(act, rfc3339)) << act;
    // The date part is today's (or, just past midnight, yesterday's).
    auto hoy = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    auto dia = [](auto d) {
      std::chrono::year_month_day f{d};
      char b[16];
      std::snprintf(b, sizeof b, "%04d-%02u-%02u", int(f.year()), unsigned(f.month()), unsigned(f.day()));
      return std::string(b);
    };
    std::string fecha = act.substr(0, 10);
    EXPECT_TRUE(fecha == dia(hoy) || fecha == dia(hoy - std::chrono::days(1))) << act;
  }
}

TEST(Seg, CamposClienteGuardaLasUltimasNovedadesEIncidencias) {
  Json pedido = Json::object();
  for (int i = 0; i < 55; ++i) pedido["novedades"].push_back({{"f", i}, {"txt", "n" + std::to_string(i)}});
  for (int i = 0; i < 12; ++i)
    pedido["incidencias"].push_back(i % 2 ? Json{{"f", i}, {"tipo", "retraso"}} : Json{{"f", i}});
  JsonO r = camposCliente(pedido);
  ASSERT_EQ(r["novedades"].size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(r["novedades"][i]["f"], 15 + i);
    EXPECT_EQ(r["novedades"][i]["txt"], "n" + std::to_string(15 + i));
  }
  ASSERT_EQ(r["incidencias"].size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(r["incidencias"][i]["f"], 2 + i);
    EXPECT_EQ(r["incidencias"][i]["tipo"], (2 + i) % 2 ? "retraso" : "otro");
  }

  pedido["novedades"] = "no es lista";
  pedido["incidencias"] = Json::object();
  r = camposCliente(pedido);
  EXPECT_EQ(r["novedades"], JsonO::array());
  EXPECT_EQ(r["incidencias"], JsonO::array());
}

TEST(Seg, SegIDDeValoresConocidos) {
  // Expected ids computed independently with Python:
  //   hashlib.sha256(("trk5q-nx:" + code).encode()).digest()[:12].hex()
  struct Caso { const char* codigo; const char* id; } casos[] = {
      {"ABC123", "b970d81a266303aac50e7161"},
      {"ñandú-7", "dc8364811f381f302b4a6824"},
      {"", "8d64ee66cc0eb07f1f189095"},
  };
  for (const auto& c : casos) EXPECT_EQ(segID(c.codigo), c.id) << c.codigo;
  EXPECT_NE(segID("ABC124"), segID("ABC123"));
}

TEST(Seg, SegClaveDeValorConocido) {
  // Computed independently with Python:
  //   hashlib.pbkdf2_hmac("sha256", b"ABC123", b"trk5q-mzwv:b970d81a266303aac50e7161", 60000, 32).hex()
  auto clave = segClave("ABC123", "b970d81a266303aac50e7161");
  ASSERT_TRUE(clave) << clave.error().texto();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : *clave) hex += {kHex[b >> 4], kHex[b & 15]};
  EXPECT_EQ(hex, "46fe0309f14dd3e26ff084204c7f77a006e8c469736a480a8e44dfbe7638cd0b");
}

TEST(Seg, Base64) {
  struct Caso { std::string_view bytes; const char* b64; } casos[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string_view("\xff\xfe\x00\x3e", 4), "//4APg=="},
  };
  for (const auto& c : casos) EXPECT_EQ(base64(c.bytes), c.b64) << c.b64;
}

TEST(Seg, SegCifrarRechazaUnaClaveDeOtroLargo) {
  auto r = segCifrar("id", std::string(16, 'k'), JsonO::object());
  EXPECT_FALSE(r);
}

// Runs the independent decryption of a seal with `codigo`.
struct Abierto {
  int estado = -1;     // exit status of the script
  std::string id;      // the id it derived from the code
  std::string texto;   // the record it decrypted
};
Abierto descifrar(std::string_view codigo, const Sellado& s) {
  static int n = 0;
  std::string archivo =
      ::testing::TempDir() + "sello_" + std::to_string(getpid()) + "_" + std::to_string(n++) + ".json";
  {
    std::ofstream f(archivo);
    f << aTexto(Json{{"codigo", codigo}, {"iv", s.iv}, {"ct", s.ct}});
  }
  std::string orden =
      "/usr/bin/python3 '" FJDX_DIR_PRUEBAS "/unit/datos/seg/descifrar.py' '" + archivo + "' 2>&1";
  Abierto r;
  std::string salida;
  if (FILE* p = popen(orden.c_str(), "r")) {
    char buf[4096];
    for (std::size_t k; (k = fread(buf, 1, sizeof buf, p)) > 0;) salida.append(buf, k);
    r.estado = pclose(p);
  }
  std::remove(archivo.c_str());
  auto salto = salida.find('\n');
  r.id = salida.substr(0, salto);
  if (salto != std::string::npos) r.texto = salida.substr(salto + 1);
  if (!r.texto.empty() && r.texto.back() == '\n') r.texto.pop_back();
  return r;
}

TEST(Seg, ElSelloSeAbreConSoloElCodigo) {
  const std::string codigo = "Pédido-42";
  JsonO registro = camposCliente(J(R"({"code":"Pédido-42","cliente":"Zoë","estado":"fabricando",
      "piezas":["2 × caja"],"actualizado":"2024-05-02T10:00:05Z"})"));
  registro["nota"] = std::string("byte suelto \xff");  // not UTF-8: replaced, never fatal
  const std::string texto = aTexto(registro);
  EXPECT_EQ(texto.find(codigo), std::string::npos);

  auto a = segSellar(codigo, registro);
  auto b = segSellar(codigo, registro);
  ASSERT_TRUE(a) << a.error().texto();
  ASSERT_TRUE(b) << b.error().texto();
  EXPECT_EQ(a->id, segID(codigo));
  EXPECT_EQ(a->id, b->id);
  EXPECT_NE(a->iv, b->iv);
  EXPECT_NE(a->ct, b->ct);
  EXPECT_EQ(a->iv.size(), 16u);
  EXPECT_EQ(a->ct.size(), (texto.size() + 16 + 2) / 3 * 4);  // ciphertext + tag

  for (const Sellado* s : {&*a, &*b}) {
    Abierto r = descifrar(codigo, *s);
    ASSERT_EQ(r.estado, 0) << r.id << r.texto;
    EXPECT_EQ(r.id, s->id);
    EXPECT_EQ(r.texto, texto);
  }
  // A neighbouring code derives another key: the tag does not verify.
  EXPECT_NE(descifrar("Pédido-43", *a).estado, 0);
}


// The key cache keeps the last codes used, drops the least recently used
// beyond its capacity, and forgets everything at once.
TEST(ClavesSeguimiento, GuardaLasUltimasYOlvida) {
  ClavesSeguimiento c(3);
  c.guardar("a", "ka");
  c.guardar("b", "kb");
  c.guardar("c", "kc");
  EXPECT_EQ(c.buscar("a"), "ka");  // "a" is now the most recent: "b" goes first
  c.guardar("d", "kd");
  EXPECT_EQ(c.cuantas(), 3u);
  EXPECT_FALSE(c.buscar("b"));
  EXPECT_EQ(c.buscar("a"), "ka");
  EXPECT_EQ(c.buscar("c"), "kc");
  EXPECT_EQ(c.buscar("d"), "kd");
  c.guardar("c", "kc2");  // a code saved again keeps one entry with the new key
  EXPECT_EQ(c.cuantas(), 3u);
  EXPECT_EQ(c.buscar("c"), "kc2");
  c.olvidar();
  EXPECT_EQ(c.cuantas(), 0u);
  EXPECT_FALSE(c.buscar("a"));
}

}  // namespace
}  // namespace fjdx
