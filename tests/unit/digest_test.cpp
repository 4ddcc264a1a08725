/*
 * Checks HTTP Digest sign-in from the bottom up: the MD5 hash, the reading of a challenge into a
 * map, the `Authorization` header built from it, and whole GETs against a scripted server. The
 * `digest` object carries state between calls: `guardar` stores a challenge and restarts the
 * request count, and each header built with qop uses the next count. A GET therefore signs with
 * what is already stored, and after a 401 with a usable challenge it stores that and tries once
 * more. The tests follow that state through the nonce and `nc` values the server receives.
 */
#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "digest/digest.hpp"
#include "http_falso.hpp"
#include "http_guion.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using Mapa = std::map<std::string, std::string>;

TEST(Md5hex, VectoresConocidos) {
  EXPECT_EQ(md5hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  // The length is passed explicitly; without it the string would stop at the zero byte and hash
  // just "a".
  EXPECT_EQ(md5hex(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");  // bytes, not a C string
}

// The scheme and the keys match in any letter case, and keys are stored in lower case. Another
// scheme, or "Digest" stuck to the next word, gives an empty map. A repeated key keeps its last
// value, and a parameter with no `=` or no closing quote is dropped while those before it stay.
TEST(ParseDigest, Tabla) {
  struct Caso { const char* valor; Mapa esperado; } casos[] = {
      {R"(Digest realm="Printer API", nonce="a1b2", qop=auth, stale=FALSE)",
       {{"realm", "Printer API"}, {"nonce", "a1b2"}, {"qop", "auth"}, {"stale", "FALSE"}}},
      {R"(Basic realm="Printer API")", {}},
      {R"(  DIGEST Realm="a, b" ,, NONCE= x ,opaque=""  )", {{"realm", "a, b"}, {"nonce", "x"}, {"opaque", ""}}},
      {R"(Digest nonce="1", nonce="2")", {{"nonce", "2"}}},
      {R"(Digest realm="r", nonce="sin cierre)", {{"realm", "r"}}},
      {R"(Digest realm="r", algorithm)", {{"realm", "r"}}},
      {R"(Digest realm="un \"x\" b")", {{"realm", "un \\"}}},  // no escapes: the value ends at the next quote
      {"Digest", {}},
      {R"(Digestrealm="r")", {}},
      {"", {}},
  };
  for (const auto& c : casos) EXPECT_EQ(parseDigest(c.valor), c.esperado) << c.valor;
}

// The worked examples of RFC 2617 (qop=auth with opaque) and RFC 2069 (the
// older form), checked byte for byte, with the count growing across calls.
TEST(Cabecera, EjemplosPublicados) {
  // The server offers "auth,auth-int" and the header has to choose plain auth.
  digest d("Mufasa", "Circle Of Life");
  d.guardar(parseDigest(R"(Digest realm="testrealm@host.com", qop="auth,auth-int", )"
                        R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")"));
  EXPECT_EQ(d.cabecera("GET", "/dir/index.html", "0a4f113b"),
            R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
            R"(uri="/dir/index.html", qop=auth, nc=00000001, cnonce="0a4f113b", )"
            R"(response="6629fae49393a05397450978507c4ef1", algorithm=MD5, opaque="5ccc069c403ebaf9f0171e9517f40e41")");
  std::string segunda = d.cabecera("GET", "/dir/index.html", "0a4f113b");
  EXPECT_NE(segunda.find("nc=00000002,"), std::string::npos) << segunda;
  // Same method, path and client nonce as before, so only the count can have changed the response.
  EXPECT_EQ(segunda.find("6629fae49393a05397450978507c4ef1"), std::string::npos);  // the count is hashed in

  digest viejo("Mufasa", "CircleOfLife");
  viejo.guardar(parseDigest(R"(Digest realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093")"));
  // Without qop there is neither count nor client nonce in the header, so the third argument has
  // no effect.
  EXPECT_EQ(viejo.cabecera("GET", "/dir/index.html", "ignorado"),
            R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
            R"(uri="/dir/index.html", response="1949323746fe6a43ef61f9606e7febea", algorithm=MD5)");
}

TEST(Cabecera, ClienteNonceNuevoYCuentaQueVuelveAUno) {
  digest d("", "");
  // An empty user name falls back to "maker".
  EXPECT_EQ(d.usuario, "maker");
  // Asks for SHA-256, yet the pattern below expects `algorithm=MD5` and a response of 32 hex
  // digits: the stored algorithm does not change the header.
  d.guardar({{"realm", "r"}, {"nonce", "n1"}, {"qop", "auth"}, {"algorithm", "SHA-256"}});
  const std::regex forma(
      R"re(Digest username="maker", realm="r", nonce="n1", uri="/a\?b=1", qop=auth, nc=(0000000[0-9]), cnonce="([0-9a-f]{16})", response="[0-9a-f]{32}", algorithm=MD5)re");
  std::smatch m1, m2;
  // Both headers are kept in named strings because the match results point into them.
  std::string h1 = d.cabecera("GET", "/a?b=1"), h2 = d.cabecera("GET", "/a?b=1");
  ASSERT_TRUE(std::regex_match(h1, m1, forma)) << h1;
  ASSERT_TRUE(std::regex_match(h2, m2, forma)) << h2;
  EXPECT_EQ(m1[1], "00000001");
  EXPECT_EQ(m2[1], "00000002");
  // With no client nonce given, each header makes its own: 16 hex digits, different even under the
  // same server nonce.
  EXPECT_NE(m1[2], m2[2]);
  // A stored challenge restarts the count, since the count belongs to one nonce.
  d.guardar({{"realm", "r"}, {"nonce", "n2"}, {"qop", "auth"}});
  EXPECT_NE(d.cabecera("GET", "/").find("nc=00000001"), std::string::npos);
}

// A Digest server played from a script: each request takes the next answer.
struct DigestGuion : ::testing::Test {
  asio::io_context ioc;
  Ctx raiz = Contexto::raiz(ioc);
  std::deque<std::string> respuestas;
  std::shared_ptr<prueba::HttpGuion> srv = prueba::HttpGuion::iniciar(ioc, [this](const prueba::PeticionVista&) {
    // An exhausted script answers 500, so an unexpected extra request ends in an error and does
    // not hang.
    if (respuestas.empty()) return prueba::respuestaHTTP(500, "sin guion");
    std::string r = respuestas.front();
    respuestas.pop_front();
    return r;
  });
  digest d{"maker", "clave"};

  static std::string reto(std::string params) {
    return prueba::respuestaHTTP(401, "", {"WWW-Authenticate: Digest " + params});
  }
  Res<std::string> get(std::string ruta = "/api/v1/status") {
    return prueba::correr(ioc, d.get(raiz, "http://127.0.0.1:" + std::to_string(srv->puerto()) + ruta));
  }
  // `at` throws if that request was never made. A request without the header gives an empty
  // string, which is how an unsigned request is recognised.
  std::string autorizacion(std::size_t i) { return srv->peticiones.at(i).cabecera("Authorization"); }
};

TEST_F(DigestGuion, PrimeraLecturaPagaUn401YLasSiguientesReusanElNonce) {
  respuestas = {reto(R"(realm="Printer API", nonce="n1", qop="auth")"), prueba::respuestaHTTP(200, R"({"a":1})"),
                prueba::respuestaHTTP(200, R"({"a":2})")};
  auto r = get("/api/v1/status?x=1");
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  EXPECT_EQ(*r, R"({"a":1})");
  r = get("/api/v1/status?x=1");
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  EXPECT_EQ(*r, R"({"a":2})");

  ASSERT_EQ(srv->peticiones.size(), 3u);
  EXPECT_EQ(autorizacion(0), "");
  // The signed uri has to include the query and equal the path really requested, because the
  // server hashes it too.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_NE(autorizacion(i).find(R"(nonce="n1", uri="/api/v1/status?x=1")"), std::string::npos) << autorizacion(i);
    EXPECT_EQ(srv->peticiones[i].ruta, "/api/v1/status?x=1");
  }
  EXPECT_NE(autorizacion(1).find("nc=00000001"), std::string::npos);
  EXPECT_NE(autorizacion(2).find("nc=00000002"), std::string::npos);
}

TEST_F(DigestGuion, NonceCaducadoSeRenuevaYSeRepiteUnaVez) {
  // Storing a challenge beforehand makes the first request go out signed, as it would after an
  // earlier session.
  d.guardar({{"realm", "r"}, {"nonce", "viejo"}, {"qop", "auth"}});
  respuestas = {reto(R"(realm="r", nonce="nuevo", qop="auth", stale=true)"), prueba::respuestaHTTP(200, "ok")};
  auto r = get();
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  ASSERT_EQ(srv->peticiones.size(), 2u);
  EXPECT_NE(autorizacion(0).find(R"(nonce="viejo")"), std::string::npos);
  EXPECT_NE(autorizacion(1).find(R"(nonce="nuevo")"), std::string::npos);
  // The count is 1 again because the new nonce has not been used before.
  EXPECT_NE(autorizacion(1).find("nc=00000001"), std::string::npos);
}

// The second refusal: only stale=true (lower case) is stored, and even then
// this request fails; the next request starts from what was stored.
TEST_F(DigestGuion, SegundoRechazo) {
  // In the first two rows n1 stays stored and was already used once, so the next request is its
  // second. In the last row n2 was stored but never used, so its count starts at 1.
  struct Caso { const char* segundo; const char* nonceSiguiente; const char* ncSiguiente; } casos[] = {
      {R"(realm="r", nonce="n2", qop="auth")", "n1", "00000002"},
      {R"(realm="r", nonce="n2", qop="auth", stale=TRUE)", "n1", "00000002"},
      {R"(realm="r", nonce="n2", qop="auth", stale=true)", "n2", "00000001"},
  };
  for (const auto& c : casos) {
    // Forgets the nonce left by the previous row, so that each one starts with an unsigned
    // request.
    d.guardar({});
    srv->peticiones.clear();
    respuestas = {reto(R"(realm="r", nonce="n1", qop="auth")"), reto(c.segundo), prueba::respuestaHTTP(200, "")};
    auto r = get();
    ASSERT_FALSE(r.has_value()) << c.segundo;
    EXPECT_EQ(r.error().texto(), "HTTP 401");
    // Two requests and no third: one retry is the limit, even when the second refusal brought a
    // new nonce.
    EXPECT_EQ(srv->peticiones.size(), 2u);
    (void)get();
    ASSERT_EQ(srv->peticiones.size(), 3u);
    EXPECT_NE(autorizacion(2).find(std::string("nonce=\"") + c.nonceSiguiente + "\""), std::string::npos)
        << c.segundo << "\n" << autorizacion(2);
    EXPECT_NE(autorizacion(2).find(std::string("nc=") + c.ncSiguiente), std::string::npos) << c.segundo;
  }
}

// One request per row: a refusal is retried only when it brings a Digest challenge with a nonce
// that is not empty.
TEST_F(DigestGuion, RespuestasQueNoSonDigest) {
  struct Caso { std::string respuesta; std::string error; std::size_t peticiones; } casos[] = {
      {prueba::respuestaHTTP(401, "", {R"(WWW-Authenticate: Basic realm="r")"}), "HTTP 401", 1},
      {prueba::respuestaHTTP(401, ""), "HTTP 401", 1},
      {reto(R"(realm="r", nonce="")"), "HTTP 401", 1},
      {prueba::respuestaHTTP(404, "{}"), "HTTP 404", 1},
      {prueba::respuestaHTTP(503, "x"), "HTTP 503", 1},
  };
  for (const auto& c : casos) {
    srv->peticiones.clear();
    respuestas = {c.respuesta};
    auto r = get();
    ASSERT_FALSE(r.has_value()) << c.respuesta;
    EXPECT_EQ(r.error().texto(), c.error);
    EXPECT_EQ("HTTP " + std::to_string(r.error().estadoHttp()), c.error);  // the status travels as data
    EXPECT_EQ(srv->peticiones.size(), c.peticiones) << c.respuesta;
  }
  // A success other than 200, with nothing in the body, gives an empty string and not an error.
  respuestas = {prueba::respuestaHTTP(204, "")};
  auto r = get();
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  EXPECT_EQ(*r, "");
}

TEST_F(DigestGuion, SinConexionYURLMala) {
  prueba::PuertoCerrado cerrado(ioc);
  auto r = prueba::correr(ioc, d.get(raiz, "http://127.0.0.1:" + std::to_string(cerrado.puerto()) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fallo(), Fallo::rechazada) << r.error().texto();
  // The bracket of the host is never closed, so the URL cannot be read; the result is an error
  // value and not an exception.
  r = prueba::correr(ioc, d.get(raiz, "http://[nada/x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(srv->peticiones.empty());
}

}  // namespace
}  // namespace fjdx
