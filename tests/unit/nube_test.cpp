// The site client against a fake workshop site on raw loopback sockets. The
// fake routes by path, records every request (method, target, headers, body)
// and plays a small Supabase: the token endpoint issues "acc-N"/"ref-N" pairs
// and, by default, rotates refresh tokens; the REST paths answer what each
// test sets.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>

#include <functional>
#include <future>
#include <thread>

#include "comun/texto.hpp"
#include "comun/campos.hpp"
#include "http_falso.hpp"
#include "sitio_falso.hpp"
#include "nube/crypto_pool.hpp"
#include "nube/nube.hpp"
#include "seg/seguimiento.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;
using prueba::tcp;
using prueba::Pedido;
using prueba::Respuesta;
using prueba::SitioFalso;
using prueba::tokenJSON;

// Runs several coroutines at once on `ioc` and returns their values in order.
template <class T>
std::vector<T> aLaVez(asio::io_context& ioc, std::vector<asio::awaitable<T>> as) {
  // The coroutines are queued in the order given, and none advances until ioc runs below. Tests
  // rely on that order to decide which one starts a refresh and which ones wait.
  std::vector<std::future<T>> fs;
  for (auto& a : as) fs.push_back(asio::co_spawn(ioc, std::move(a), asio::use_future));
  // An earlier run may have left ioc stopped, and a stopped context returns from run_one_for at
  // once without doing any work.
  ioc.restart();
  auto fin = std::chrono::steady_clock::now() + 30s;
  // Waiting on one future still advances all the coroutines, since they share ioc. After 30
  // seconds in total the helper throws instead of hanging the test program.
  for (auto& f : fs)
    while (f.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > fin) throw std::runtime_error("la prueba no terminó a tiempo");
      ioc.run_one_for(50ms);
    }
  std::vector<T> r;
  for (auto& f : fs) r.push_back(f.get());
  return r;
}

// ---------------------------------------------------------------------------

TEST(CodificarConsulta, Tabla) {
  // Letters, digits and -_.~ stay as they are, a space becomes a plus sign, and other bytes become
  // %XX in upper case, one per UTF-8 byte: ñ is C3 B1. The last row gives its length because a
  // plain literal would end at the zero byte.
  struct Caso { std::string_view d, q; } casos[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"pedido 7", "pedido+7"},
      {"a&b=c?d#e", "a%26b%3Dc%3Fd%23e"},
      {"+/%", "%2B%2F%25"},
      {"ñ", "%C3%B1"},
      {std::string_view("\0\n", 2), "%00%0A"},
  };
  for (const auto& c : casos) EXPECT_EQ(codificarConsulta(c.d), c.q) << c.d;
}

// ---------------------------------------------------------------------------

struct ConfigWeb : ::testing::Test {
  asio::io_context ioc;
  // One 20-second deadline covers every request of a test, so a stuck one ends with an error.
  Ctx raiz = Contexto::conPlazo(Contexto::raiz(ioc), 20s);
  std::shared_ptr<SitioFalso> sitio = SitioFalso::iniciar(ioc);
  std::string config;  // what "/config.js" answers
  void SetUp() override {
    // The handler reads config at each request, so a test changes the answer by assigning the
    // field. Any other path gives a 404 with an HTML body.
    sitio->atender = [this](const Pedido& p) {
      return p.ruta == "/config.js" ? Respuesta{200, config} : Respuesta{404, "<h1>no</h1>"};
    };
  }
  Res<std::shared_ptr<Nube>> leer(std::string site) { return prueba::correr(ioc, leerConfigWeb(raiz, site)); }
};

TEST_F(ConfigWeb, LeeLasClavesDelScript) {
  // One MiB of spaces. Behind the keys it is harmless; before them it pushes them past the part
  // that is read, and the site counts as not configured.
  const std::string relleno(1024 * 1024, ' ');
  const std::string sinBase = "tu web todavía no tiene configurada la base de datos";
  // Trailing slashes are cut from SUPABASE_URL before it is checked, so "/" ends up empty and
  // counts as missing. An absent or empty APP_NAME gives "Forjadex", while an absent URL or key is
  // an error.
  struct Caso {
    std::string js;
    std::string url, key, app, error;
  } casos[] = {
      {R"(window.CFG = { SUPABASE_URL: "https://p.supabase.co/", SUPABASE_ANON_KEY: 'anon', APP_NAME: "Taller Ana" };)",
       "https://p.supabase.co", "anon", "Taller Ana", ""},
      // The first match of a key wins; a value may hold spaces; "///" all go.
      {"SUPABASE_URL : 'http://a///'\nSUPABASE_URL: 'http://b'\nSUPABASE_ANON_KEY:\"k 1\"", "http://a", "k 1",
       "Forjadex", ""},
      {R"({SUPABASE_URL:"u",SUPABASE_ANON_KEY:"k",APP_NAME:""})", "u", "k", "Forjadex", ""},
      {R"({SUPABASE_URL:"u"})", "", "", "", sinBase},
      {R"({SUPABASE_URL:"/",SUPABASE_ANON_KEY:"k"})", "", "", "", sinBase},
      // An assignment is not an entry, and a value with a quote inside is not one either.
      {R"(SUPABASE_URL = "u"; SUPABASE_ANON_KEY = "k";)", "", "", "", sinBase},
      // A value ends at the first quote of either kind.
      {R"({SUPABASE_URL:"u",SUPABASE_ANON_KEY:"k'x"})", "u", "k", "Forjadex", ""},
      {"", "", "", "", sinBase},
      // Only the first MiB of the script is read.
      {R"({SUPABASE_URL:"u",SUPABASE_ANON_KEY:"k"})" + relleno, "u", "k", "Forjadex", ""},
      {relleno + R"({SUPABASE_URL:"u",SUPABASE_ANON_KEY:"k"})", "", "", "", sinBase},
  };
  for (const auto& c : casos) {
    config = c.js;
    auto r = leer(sitio->url());
    // Failure messages quote just the first 80 characters, as some scripts are over a MiB long.
    std::string caso = c.js.substr(0, 80);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << caso;
      EXPECT_EQ(r.error().texto(), c.error) << caso;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << caso << ": " << r.error().texto();
    EXPECT_EQ((*r)->Site, sitio->url());
    EXPECT_EQ((*r)->URL, c.url) << caso;
    EXPECT_EQ((*r)->Key, c.key) << caso;
    EXPECT_EQ((*r)->App, c.app) << caso;
    // Reading the configuration signs nobody in.
    EXPECT_EQ((*r)->Email(), "");
  }
}

TEST_F(ConfigWeb, NormalizaLaDireccion) {
  config = R"({SUPABASE_URL:"u",SUPABASE_ANON_KEY:"k"})";
  // Outer spaces go first and then the trailing slashes, together with the spaces around them, so
  // Site equals the bare address.
  auto r = leer("  " + sitio->url() + "//  ");
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  EXPECT_EQ((*r)->Site, sitio->url());
  ASSERT_EQ(sitio->pedidos.size(), 1u);
  EXPECT_EQ(sitio->pedidos[0].metodo, "GET");
  EXPECT_EQ(sitio->pedidos[0].ruta, "/config.js");

  // A site under a path keeps it.
  auto s = leer(sitio->url() + "/taller/");
  // The fixture serves "/config.js" at the root alone, so this 404 is expected; what counts is the
  // path requested and the cleaned address in the message.
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(sitio->pedidos.back().ruta, "/taller/config.js");
  EXPECT_EQ(s.error().texto(), "no encuentro tu web en " + sitio->url() + "/taller (HTTP 404)");
}

TEST_F(ConfigWeb, FallosDeLaDireccion) {
  // " // " is made of nothing but what the clean-up removes, so it must give the same error as an
  // empty address.
  for (std::string vacia : {"", "   ", " // "}) {
    auto r = leer(vacia);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().texto(), "falta la dirección de tu taller online") << "'" << vacia << "'";
  }
  prueba::PuertoCerrado puertoCerrado(ioc);
  std::string cerrado = "http://127.0.0.1:" + std::to_string(puertoCerrado.puerto());
  auto r = leer(cerrado);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(empiezaPor(r.error().texto(), "no encuentro tu web en " + cerrado + " (")) << r.error().texto();
  EXPECT_TRUE(contiene(r.error().texto(), "connection refused")) << r.error().texto();
  // The wrapped error keeps the kind of failure as well as its text, so callers can tell a refusal
  // without parsing the message.
  EXPECT_EQ(r.error().fallo(), Fallo::rechazada);

  // No request can be formed from these: an error like any other, no crash.
  for (std::string mala : {"http://mi taller.com", "http://[::1", "http://127.0.0.1:99999"}) {
    // A space in the host, an unclosed IPv6 bracket and a port above 65535. The message must quote
    // the address as it was given.
    auto m = leer(mala);
    ASSERT_FALSE(m.has_value()) << mala;
    EXPECT_TRUE(empiezaPor(m.error().texto(), "no encuentro tu web en " + mala + " (")) << m.error().texto();
  }
}

// A TLS peer whose certificate (self-signed, made here) no client trusts.
struct SitioTLS : std::enable_shared_from_this<SitioTLS> {
  explicit SitioTLS(asio::io_context& ioc)
      : acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), tls(asio::ssl::context::tls_server) {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // Serial number, validity of one hour from now, public key and names must all be set before
    // X509_sign, because the signature covers them.
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, k);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same, and the certificate is signed with its own key, which makes
    // it self-signed.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, k, EVP_sha256());
    // The TLS context takes its own references to certificate and key, so both can be freed below.
    SSL_CTX_use_certificate(tls.native_handle(), x);
    SSL_CTX_use_PrivateKey(tls.native_handle(), k);
    X509_free(x);
    EVP_PKEY_free(k);
  }
  static std::shared_ptr<SitioTLS> iniciar(asio::io_context& ioc) {
    auto s = std::make_shared<SitioTLS>(ioc);
    // The coroutine receives the shared pointer by value, so the peer lives on even if the test
    // drops its own.
    asio::co_spawn(ioc, s->aceptar(s), asio::detached);
    return s;
  }
  // `self` keeps the peer alive while its coroutine runs.
  asio::awaitable<void> aceptar(std::shared_ptr<SitioTLS> /*self*/) {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::ssl::stream<tcp::socket> f(std::move(s), tls);
      // The result is ignored because the client is expected to break off the handshake; the loop
      // then accepts the next connection.
      co_await f.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    }
  }
  int puerto() const { return acc.local_endpoint().port(); }
  tcp::acceptor acc;
  asio::ssl::context tls;
};

TEST_F(ConfigWeb, SinEsquemaEsHttpsYElCertificadoSeComprueba) {
  auto segura = SitioTLS::iniciar(ioc);
  std::string dir = "127.0.0.1:" + std::to_string(segura->puerto());
  auto r = leer(dir + "/");
  ASSERT_FALSE(r.has_value());
  const std::string& t = r.error().texto();
  EXPECT_TRUE(empiezaPor(t, "no encuentro tu web en https://" + dir + " (")) << t;
  EXPECT_TRUE(contiene(t, "certificate")) << t;
}

// ---------------------------------------------------------------------------

struct NubeFalsa : ::testing::Test {
  asio::io_context ioc;
  Ctx raiz = Contexto::conPlazo(Contexto::raiz(ioc), 30s);
  std::shared_ptr<SitioFalso> sitio = SitioFalso::iniciar(ioc);
  Nube n{ClienteHTTP(5s, 8 * 1024 * 1024, Reuso{})};  // as leerConfigWeb makes it
  // The clock that Nube reads through n.ahora. It moves when a test changes it, so expiry is
  // checked without waiting for real time.
  Nube::Reloj::time_point reloj = Nube::Reloj::time_point() + 1000h;

  // The fake project's account and tokens.
  std::string email = "ana@taller.es", clave = " mi clave ", uid = "u-1";
  // The one refresh token the fake accepts. Empty means that none has been issued, and then every
  // refresh is refused.
  std::string refreshVigente;
  // emitidos counts the token pairs handed out and numbers them: the second successful answer
  // carries "acc-2". expira is the lifetime in seconds sent with each pair.
  int emitidos = 0, expira = 3600;
  // When false, a refresh issues a new access token but keeps the refresh token valid.
  bool rotar = true;
  // Delays the answers of the token endpoint, so that a refresh is still in flight when other
  // callers ask for a token.
  std::chrono::milliseconds retrasoToken{0};
  std::function<Respuesta(const Pedido&)> rest = [](const Pedido&) { return Respuesta{200, "[]"}; };

  static constexpr const char* kPassword = "/auth/v1/token?grant_type=password";
  static constexpr const char* kRefresh = "/auth/v1/token?grant_type=refresh_token";

  void SetUp() override {
    n.URL = sitio->url();
    n.Key = "clave-publica";
    n.ahora = [this] { return reloj; };
    // Token requests go to auth and REST requests to whatever the test put in rest, which is
    // looked up at each request and can be replaced halfway through.
    sitio->atender = [this](const Pedido& p) {
      if (empiezaPor(p.ruta, "/auth/v1/token")) return auth(p);
      if (empiezaPor(p.ruta, "/rest/v1/")) return rest(p);
      return Respuesta{404, ""};
    };
  }
  // Plays the token endpoint. It accepts the exact email and password, or the current refresh
  // token, and answers 400 to anything else. A refusal leaves emitidos alone, so the numbers in
  // "acc-N" count successes.
  Respuesta auth(const Pedido& p) {
    // Parsing without exceptions turns a malformed body into a refusal: the lookup below gives
    // empty strings for anything that is not an object.
    auto j = Json::parse(p.cuerpo, nullptr, false);
    auto texto = [&](const char* k) { return j.is_object() && j.contains(k) ? str(j[k]) : std::string(); };
    bool ok = false;
    if (p.ruta == kPassword) ok = texto("email") == email && texto("password") == clave;
    if (p.ruta == kRefresh) ok = !refreshVigente.empty() && texto("refresh_token") == refreshVigente;
    if (!ok) return {400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})", retrasoToken};
    ++emitidos;
    // The first sign-in has to issue a refresh token even without rotation, hence the second
    // condition.
    if (rotar || refreshVigente.empty()) refreshVigente = "ref-" + std::to_string(emitidos);
    return {200, tokenJSON("acc-" + std::to_string(emitidos), refreshVigente, expira, uid, email), retrasoToken};
  }

  template <class T>
  T correr(asio::awaitable<T> a) { return prueba::correr(ioc, std::move(a)); }
  void entrar() {
    // A failed ASSERT leaves this helper alone, not the test that called it; the test would go on
    // without a session.
    Error e = correr(n.Entrar(raiz, email, clave));
    ASSERT_FALSE(e) << e.texto();
  }
  // Folds a failure into the returned text, so a test can compare with "acc-N" in one line and see
  // the reason when it differs.
  std::string acceso() {
    auto r = correr(n.acceso(raiz));
    return r ? *r : "ERROR: " + r.error().texto();
  }
  // Returns copies, which stay valid while later requests are recorded.
  std::vector<Pedido> rutas(std::string_view prefijo) const {
    std::vector<Pedido> v;
    for (const auto& p : sitio->pedidos)
      if (empiezaPor(p.ruta, prefijo)) v.push_back(p);
    return v;
  }
};

TEST_F(NubeFalsa, EntrarEnviaLoQueElProyectoEsperaYGuardaLaSesion) {
  int avisos = 0;
  // A sign-in calls onRefresh too, not just a renewal, so whoever saves the refresh token gets the
  // first one. Calling Email() inside would deadlock if the lock were still held.
  n.onRefresh = [&](const std::string& refresh, const std::string& correo) {
    ++avisos;
    EXPECT_EQ(refresh, "ref-1");
    EXPECT_EQ(correo, "ana@taller.es");
    // Called with mu released and the new state already stored.
    EXPECT_EQ(n.Email(), "ana@taller.es");
  };
  // The email is trimmed before it is sent, but the password keeps its spaces, since they can be
  // part of it.
  Error e = correr(n.Entrar(raiz, "  ana@taller.es \n", " mi clave "));
  ASSERT_FALSE(e) << e.texto();
  EXPECT_EQ(avisos, 1);
  ASSERT_EQ(sitio->pedidos.size(), 1u);
  const Pedido& p = sitio->pedidos[0];
  EXPECT_EQ(p.metodo, "POST");
  EXPECT_EQ(p.ruta, kPassword);
  EXPECT_EQ(p.cabecera("apikey"), "clave-publica");
  EXPECT_EQ(p.cabecera("Content-Type"), "application/json");
  // There is no session yet, so the request carries the public key alone and no bearer token.
  EXPECT_EQ(p.cuantas("Authorization"), 0);
  EXPECT_EQ(Json::parse(p.cuerpo), (Json{{"email", "ana@taller.es"}, {"password", " mi clave "}}));
  EXPECT_EQ(n.uid(), "u-1");

  // A fresh token is handed out without asking again.
  EXPECT_EQ(acceso(), "acc-1");
  EXPECT_EQ(sitio->pedidos.size(), 1u);

  // Reanudar sends the saved refresh token and takes the rotated pair.
  Nube otra(ClienteHTTP(5s, 1024 * 1024));
  otra.URL = n.URL;
  otra.Key = n.Key;
  ASSERT_FALSE(correr(otra.Reanudar(raiz, "ref-1")));
  EXPECT_EQ(Json::parse(sitio->pedidos.back().cuerpo), (Json{{"refresh_token", "ref-1"}}));
  EXPECT_EQ(sitio->pedidos.back().ruta, kRefresh);
  EXPECT_EQ(otra.Email(), "ana@taller.es");
  EXPECT_EQ(correr(otra.acceso(raiz)).value_or(""), "acc-2");
}

// The order of the checks matters: "invalid: email not confirmed" is a wrong password on sign-in,
// because "invalid" is looked at first there. Matching ignores case. The two message fields are
// joined, "Demasiadas " + "peticiones", and a field that is not text counts as empty. A 200
// without an access token is still a failure.
TEST_F(NubeFalsa, EscaleraDeErroresDelToken) {
  entrar();
  const std::string confirmar = "todavía no has confirmado tu email: busca el correo de confirmación";
  const std::string incorrectos = "email o contraseña incorrectos";
  struct Caso {
    int estado;
    std::string cuerpo, grant, error;
    bool caducada = false;
  } casos[] = {
      {400, R"({"error_description":"Invalid login credentials"})", "password", incorrectos},
      {400, R"({"msg":"INVALID password"})", "password", incorrectos},
      {400, R"({"error_description":"Invalid Refresh Token: Already Used"})", "refresh_token", "", true},
      {400, R"({"msg":"Email not confirmed"})", "password", confirmar},
      {400, R"({"msg":"Email NOT CONFIRMED"})", "refresh_token", confirmar},
      // "invalid" counts first on a password sign-in only.
      {400, R"({"msg":"invalid: email not confirmed"})", "password", incorrectos},
      {500, R"({"msg":"db down"})", "refresh_token", "", true},
      {429, R"({"error_description":"Demasiadas ","msg":"peticiones","error_code":"x"})", "password",
       "Demasiadas peticiones"},
      {503, "<html>Service Unavailable</html>", "password", "HTTP 503"},
      {200, R"({"refresh_token":"r","expires_in":3600})", "password", "HTTP 200"},
      {200, R"({"access_token":"","refresh_token":"r"})", "password", "HTTP 200"},
      {400, R"({"error_description":5,"msg":null})", "password", "HTTP 400"},
  };
  for (const auto& c : casos) {
    sitio->atender = [&](const Pedido&) { return Respuesta{c.estado, c.cuerpo}; };
    // The content is irrelevant, because the fake answers from the table; the grant decides how
    // the same kind of failure is read.
    Json cuerpo = c.grant == "password" ? Json{{"email", "a"}, {"password", "b"}} : Json{{"refresh_token", "x"}};
    Error e = correr(n.token(raiz, c.grant, cuerpo));
    ASSERT_TRUE(e) << c.cuerpo;
    if (c.caducada) {
      EXPECT_TRUE(e.es(errSesionCaducada())) << c.cuerpo << ": " << e.texto();
    } else {
      EXPECT_EQ(e.texto(), c.error) << c.cuerpo;
      EXPECT_FALSE(e.es(errSesionCaducada()));
    }
  }
  EXPECT_EQ(errSesionCaducada().texto(), "la sesión ha caducado: vuelve a entrar con tu email y contraseña");
  // None of the failures touched the session.
  auto antes = sitio->pedidos.size();
  // The clock has not moved, so the token from entrar is still good and must be returned without a
  // request.
  EXPECT_EQ(acceso(), "acc-1");
  EXPECT_EQ(n.Email(), "ana@taller.es");
  EXPECT_EQ(sitio->pedidos.size(), antes);

  prueba::PuertoCerrado cerrado(ioc);
  n.URL = "http://127.0.0.1:" + std::to_string(cerrado.puerto());
  Error e = correr(n.Entrar(raiz, "a", "b"));
  EXPECT_TRUE(empiezaPor(e.texto(), "sin conexión con tu cuenta (")) << e.texto();
  EXPECT_EQ(e.fallo(), Fallo::rechazada);
}

TEST_F(NubeFalsa, MargenDeCaducidad) {
  // A token is renewed when less than about a minute of life is left: with 3600 s of life, 59 s
  // before the end it renews and 61 s before the end it does not.
  struct Caso {
    int expira;
    std::chrono::seconds despues;
    bool renueva;
  } casos[] = {
      {3600, 3600s - 59s, true},
      {3600, 3600s - 61s, false},
      {3600, 3600s, true},
      {0, 0s, true},
  };
  for (const auto& c : casos) {
    expira = c.expira;
    entrar();
    // Worked out after the sign-in and before the call: after N issued pairs the current token is
    // acc-N, and a renewal makes it acc-(N+1).
    std::string esperado = "acc-" + std::to_string(emitidos + (c.renueva ? 1 : 0));
    int antes = sitio->contar(kRefresh);
    // The clock keeps moving forward over the cases; each turn signs in again, so its lifetime
    // counts from the current time.
    reloj += c.despues;
    EXPECT_EQ(acceso(), esperado) << c.expira << " " << c.despues.count();
    EXPECT_EQ(sitio->contar(kRefresh) - antes, c.renueva ? 1 : 0) << c.expira << " " << c.despues.count();
  }
  // With expires_in 0 every request refreshes first, and still gets its token.
  int antes = sitio->contar(kRefresh);
  // Both names are fixed before the calls, because each call raises emitidos.
  std::string primero = "acc-" + std::to_string(emitidos + 1), segundo = "acc-" + std::to_string(emitidos + 2);
  EXPECT_EQ(acceso(), primero);
  EXPECT_EQ(acceso(), segundo);
  EXPECT_EQ(sitio->contar(kRefresh) - antes, 2);
}

TEST_F(NubeFalsa, Un401HaceQueLaSiguienteRenueve) {
  entrar();
  int llamadas = 0;
  rest = [&](const Pedido&) {
    // The first request is told that its token has expired and the later ones succeed. The clock
    // has not moved, so the 401 is the sole reason to renew.
    return ++llamadas == 1 ? Respuesta{401, R"({"message":"JWT expired","code":"PGRST301"})"}
                           : Respuesta{200, "[]"};
  };
  auto r = correr(n.GetDoc(raiz, "ajustes"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().texto(), "JWT expired");
  EXPECT_EQ(sitio->contar(kRefresh), 0);  // not repeated by itself

  r = correr(n.GetDoc(raiz, "ajustes"));
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  EXPECT_EQ(sitio->contar(kRefresh), 1);
  EXPECT_EQ(sitio->pedidos.back().cabecera("Authorization"), "Bearer acc-2");
  (void)correr(n.GetDoc(raiz, "ajustes"));
  // The third request reuses acc-2: the 401 forces one renewal, not one per request.
  EXPECT_EQ(sitio->contar(kRefresh), 1);
}

TEST_F(NubeFalsa, RenovacionesSimultaneasSonUna) {
  expira = 0;  // every token is stale at once
  entrar();
  // Keeps the first caller's refresh unanswered while the other two arrive and find it in
  // progress.
  retrasoToken = 100ms;
  std::vector<asio::awaitable<Res<std::string>>> tres;
  for (int i = 0; i < 3; ++i) tres.push_back(n.acceso(raiz));
  // entrar took acc-1 and the shared refresh gives acc-2. The waiters must take it although its
  // lifetime is zero; checking its expiry again would send them to refresh once more.
  for (const auto& r : aLaVez(ioc, std::move(tres))) EXPECT_EQ(r.value_or("error"), "acc-2");
  EXPECT_EQ(sitio->contar(kRefresh), 1);

  // A refused refresh reaches every waiter as the one expired-session error.
  refreshVigente = "revocado";
  std::vector<asio::awaitable<Res<std::string>>> otros;
  for (int i = 0; i < 3; ++i) otros.push_back(n.acceso(raiz));
  for (const auto& r : aLaVez(ioc, std::move(otros))) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().es(errSesionCaducada())) << r.error().texto();
  }
  // One more than before: the refusal is shared among the three callers instead of each one trying
  // again.
  EXPECT_EQ(sitio->contar(kRefresh), 2);

  // Without any refresh token there is nothing to ask.
  Nube sin(ClienteHTTP(5s, 1024));
  sin.URL = n.URL;
  auto r = correr(sin.acceso(raiz));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().es(errSesionCaducada()));
  EXPECT_EQ(sitio->contar(kRefresh), 2);
}

TEST_F(NubeFalsa, SiQuienRenuevaSeVaOtroLoIntenta) {
  expira = 0;
  // The abandoned refresh still reaches the fake. With rotation it would replace the refresh
  // token, and the second caller, which holds the old one, would be refused.
  rotar = false;
  entrar();
  retrasoToken = 300ms;
  // 50 ms end well before the 300 ms that the token answer takes, so this caller gives up with its
  // request in flight.
  auto corto = Contexto::conPlazo(raiz, 50ms);
  std::vector<asio::awaitable<Res<std::string>>> dos;
  dos.push_back(n.acceso(corto));  // sends the refresh, then its context ends
  dos.push_back(n.acceso(raiz));   // waits for it, then refreshes itself
  auto r = aLaVez(ioc, std::move(dos));
  ASSERT_FALSE(r[0].has_value());
  EXPECT_TRUE(r[0].error().es(errPlazo())) << r[0].error().texto();
  // acc-1 came from entrar and acc-2 went to the caller that left, so the second caller gets
  // acc-3. One caller's expired deadline must not become an error for the others.
  EXPECT_EQ(r[1].value_or("error"), "acc-3");
  EXPECT_EQ(sitio->contar(kRefresh), 2);

  // A waiter whose own context ends stops waiting at once.
  auto otro = Contexto::conPlazo(raiz, 50ms);
  std::vector<asio::awaitable<Res<std::string>>> mas;
  mas.push_back(n.acceso(raiz));
  // Here it is the waiter that gives up, so the refresh of the other caller goes on and no second
  // one is sent: three in total.
  mas.push_back(n.acceso(otro));
  auto m = aLaVez(ioc, std::move(mas));
  EXPECT_EQ(m[0].value_or("error"), "acc-4");
  ASSERT_FALSE(m[1].has_value());
  EXPECT_TRUE(m[1].error().es(errPlazo()));
  EXPECT_EQ(sitio->contar(kRefresh), 3);
}

TEST_F(NubeFalsa, GetDocCodificaElIdYLeeLaPrimeraFila) {
  entrar();
  std::string filas;
  rest = [&](const Pedido&) { return Respuesta{200, filas}; };
  auto r = correr(n.GetDoc(raiz, "pedido 7&x=ñ"));
  const Pedido& p = sitio->pedidos.back();
  EXPECT_EQ(p.metodo, "GET");
  // An unescaped & in the id would start another query parameter; as %26 it remains part of the
  // value.
  EXPECT_EQ(p.ruta, "/rest/v1/docs?select=data&id=eq.pedido+7%26x%3D%C3%B1");
  EXPECT_EQ(p.cabecera("apikey"), "clave-publica");
  EXPECT_EQ(p.cabecera("Authorization"), "Bearer acc-1");
  EXPECT_EQ(p.cuerpo, "");

  // No rows, or an empty body, means there is no document, while a row whose data is null is a
  // document with nothing in it. The first row wins, but the others are checked too: a bad second
  // row makes the whole answer an error.
  struct Caso {
    std::string filas;
    std::optional<Json> doc;
    bool error = false;
  } casos[] = {
      {"[]", std::nullopt},
      {"", std::nullopt},
      {R"([{"data":{"a":1}},{"data":{"a":2}}])", Json{{"a", 1}}},
      {R"([{"data":null}])", Json::object()},
      {R"([{"data":5}])", {}, true},
      {R"([{"data":{"a":1}},{"data":"x"}])", {}, true},
      {R"([7])", {}, true},
      {R"({"data":{"a":1}})", {}, true},
      {"<html>", {}, true},
  };
  for (const auto& c : casos) {
    filas = c.filas;
    r = correr(n.GetDoc(raiz, "x"));
    if (c.error) {
      EXPECT_FALSE(r.has_value()) << c.filas;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.filas << ": " << r.error().texto();
    EXPECT_EQ(*r, c.doc) << c.filas;
  }
}

TEST_F(NubeFalsa, PutDocEscribeLaFilaDelUsuario) {
  entrar();
  rest = [](const Pedido&) { return Respuesta{201, ""}; };
  Json v = {{"estado", "printing"}, {"pct", 42.5}};
  Error e = correr(n.PutDoc(raiz, "e-1", v));
  ASSERT_FALSE(e) << e.texto();
  const Pedido& p = sitio->pedidos.back();
  EXPECT_EQ(p.metodo, "POST");
  // on_conflict names the columns that identify a row, and the Prefer header asks to merge
  // duplicates, so writing the same document twice updates it instead of failing.
  EXPECT_EQ(p.ruta, "/rest/v1/docs?on_conflict=user_id,id");
  EXPECT_EQ(p.cabecera("Prefer"), "resolution=merge-duplicates,return=minimal");
  EXPECT_EQ(p.cabecera("Content-Type"), "application/json");
  EXPECT_EQ(p.cabecera("Authorization"), "Bearer acc-1");
  // The caller gives just the id and the data; user_id comes from the session opened by entrar.
  EXPECT_EQ(Json::parse(p.cuerpo), (Json{{"user_id", "u-1"}, {"id", "e-1"}, {"data", v}}));
}

TEST_F(NubeFalsa, RespuestasDeError) {
  entrar();
  struct Caso {
    int estado;
    std::string cuerpo, error;
  } casos[] = {
      {400, R"({"message":"duplicate key value","code":"23505"})", "duplicate key value"},
      {500, "", "HTTP 500"},
      {502, "<html>Bad gateway</html>", "HTTP 502"},
      {403, R"({"message":7})", "HTTP 403"},
      {409, R"({"details":"x"})", "HTTP 409"},
      {301, "", "HTTP 301"},
  };
  for (const auto& c : casos) {
    rest = [&](const Pedido&) { return Respuesta{c.estado, c.cuerpo}; };
    // A marker value: the destination must stay as it was when the request fails.
    Json destino = "sin tocar";
    Error e = correr(n.peticion(raiz, "GET", "/rest/v1/docs", nullptr, {}, &destino));
    EXPECT_EQ(e.texto(), c.error) << c.cuerpo;
    EXPECT_EQ(e.estadoHttp(), c.estado) << c.cuerpo;
    EXPECT_EQ(destino, "sin tocar");
  }
  // Only a 401 drops the token.
  EXPECT_EQ(sitio->contar(kRefresh), 0);

  // Below 300: the body decodes into the destination, or fails.
  rest = [](const Pedido&) { return Respuesta{200, "{no json"}; };
  Json destino;
  // The same unreadable body fails when there is a destination to fill and is ignored when there
  // is none, as the next line shows.
  EXPECT_TRUE(correr(n.peticion(raiz, "GET", "/rest/v1/x", nullptr, {}, &destino)));
  EXPECT_FALSE(correr(n.peticion(raiz, "GET", "/rest/v1/x", nullptr, {}, nullptr)));

  // Extra headers replace the ones of the same name and add the others.
  rest = [](const Pedido&) { return Respuesta{200, R"({"ok":true})"}; };
  Json enviar = {{"a", 1}};
  // The name is in lower case on purpose: it must replace the default Content-Type and not travel
  // beside it.
  Cabeceras extra = {{"content-type", "text/plain"}, {"X-Otra", "1"}};
  EXPECT_FALSE(correr(n.peticion(raiz, "PATCH", "/rest/v1/x", &enviar, extra, &destino)));
  EXPECT_EQ(destino, (Json{{"ok", true}}));
  const Pedido& p = sitio->pedidos.back();
  EXPECT_EQ(p.metodo, "PATCH");
  EXPECT_EQ(p.cuantas("Content-Type"), 1);
  EXPECT_EQ(p.cabecera("Content-Type"), "text/plain");
  EXPECT_EQ(p.cabecera("X-Otra"), "1");
  EXPECT_EQ(Json::parse(p.cuerpo), enviar);

  // Without a usable session nothing is sent.
  Nube sin(ClienteHTTP(5s, 1024));
  sin.URL = n.URL;
  auto antes = sitio->pedidos.size();
  // With no refresh token the call fails before it reaches the network, so the number of recorded
  // requests stays the same.
  EXPECT_TRUE(correr(sin.peticion(raiz, "GET", "/rest/v1/x", nullptr, {}, nullptr)).es(errSesionCaducada()));
  EXPECT_EQ(sitio->pedidos.size(), antes);
}

TEST_F(NubeFalsa, ImpresorasTaller) {
  entrar();
  Json ajustes;  // null: no document
  rest = [&](const Pedido& p) {
    // Any other path gets a 404, so asking for the wrong document would come out as an error and
    // not as an empty list.
    if (p.ruta != "/rest/v1/docs?select=data&id=eq.ajustes") return Respuesta{404, ""};
    if (ajustes.is_null()) return Respuesta{200, "[]"};
    return Respuesta{200, aTexto(Json::array({Json{{"data", ajustes}}}))};
  };
  auto r = correr(n.ImpresorasTaller(raiz));
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  EXPECT_TRUE(r->empty());

  ajustes = {{"impresoras", "no es una lista"}};
  r = correr(n.ImpresorasTaller(raiz));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());

  // 250 printers: only the last 200 count, and of those the bad ones drop.
  Json lista = Json::array();
  for (int i = 0; i < 250; ++i) lista.push_back({{"id", "p" + std::to_string(i)}, {"nombre", "Imp " + std::to_string(i)}});
  // These five entries lie inside the last 200, which start at index 50. Four are dropped, for not
  // being an object or for an empty, absent or null id; the numeric id is kept as the text "63".
  // That leaves 200 - 4 = 196.
  lista[60] = "texto";
  lista[61] = {{"id", ""}, {"nombre", "vacía"}};
  lista[62] = {{"nombre", "sin id"}};
  lista[63] = {{"id", 63}, {"nombre", "numérica"}};
  lista[64] = {{"id", nullptr}};
  ajustes = {{"impresoras", lista}, {"otra", 1}};
  r = correr(n.ImpresorasTaller(raiz));
  ASSERT_TRUE(r.has_value()) << r.error().texto();
  ASSERT_EQ(r->size(), 196u);
  EXPECT_EQ((*r)[0], (ImpresoraTaller{"p50", "Imp 50"}));
  // Positions 0 to 9 are p50 to p59. The entries at 60, 61 and 62 are gone, so 63 comes at 10, and
  // with 64 gone p65 follows at 11.
  EXPECT_EQ((*r)[10], (ImpresoraTaller{"63", "numérica"}));
  EXPECT_EQ((*r)[11].id, "p65");
  EXPECT_EQ(r->back().id, "p249");

  rest = [](const Pedido&) { return Respuesta{500, ""}; };
  r = correr(n.ImpresorasTaller(raiz));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().texto(), "HTTP 500");
}

TEST_F(NubeFalsa, SubirEstadoEscribeSuDocumento) {
  entrar();
  rest = [](const Pedido&) { return Respuesta{201, ""}; };
  // A UTC time point with every part set, so the stored text must read 2025-03-07T14:05:09Z
  // whatever the time zone of the machine.
  const auto cuando = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 14h + 5min + 9s;
  Estado e{.Estado = "printing", .Pct = 41.5, .Restante = 12, .Archivo = "caja.gcode", .TBoq = 215};
  ASSERT_FALSE(correr(n.SubirEstado(raiz, EstadoImpresora{"7", "klipper", e, cuando})));
  const Pedido& p = sitio->pedidos.back();
  EXPECT_EQ(p.ruta, "/rest/v1/docs?on_conflict=user_id,id");
  Json fila = Json::parse(p.cuerpo);
  // The document id is "e-" followed by the printer's id.
  EXPECT_EQ(fila["id"], "e-7");
  // Every key, also the ones at zero: the site's page reads them all.
  EXPECT_EQ(fila["data"], (Json{{"estado", "printing"}, {"pct", 41.5}, {"restante", 12}, {"archivo", "caja.gcode"},
                                {"error", ""}, {"capa", 0}, {"capas", 0}, {"tBoquilla", 215.0}, {"tCama", 0.0},
                                {"tipo", "klipper"}, {"actualizado", "2025-03-07T14:05:09Z"}}));
}

TEST_F(NubeFalsa, LeerPlan) {
  entrar();
  std::string filas;
  rest = [&](const Pedido& p) {
    if (p.ruta != "/rest/v1/docs?select=data&id=eq.x-prod") return Respuesta{404, ""};
    return Respuesta{200, filas};
  };
  // Units and name are folded into one text, 3 and "caja" into "3 × caja". An entry that is not an
  // object is left out, while one with missing fields stays, with empty parts around the sign. A
  // missing document or a wrong "imps" gives an empty plan, not an error.
  struct Caso { std::string filas; Plan plan; } casos[] = {
      {"[]", {}},
      {R"([{"data":{"imps":"no es un mapa"}}])", {}},
      {R"([{"data":{"imps":{"7":{"o":"p-1","u":3,"n":"caja"},"8":"no es objeto","9":{"o":""}}}}])",
       {{"7", {"p-1", "3 × caja"}}, {"9", {"", " × "}}}},
  };
  for (const auto& c : casos) {
    filas = c.filas;
    auto r = correr(n.LeerPlan(raiz));
    ASSERT_TRUE(r.has_value()) << c.filas << ": " << r.error().texto();
    EXPECT_EQ(*r, c.plan) << c.filas;
  }
  rest = [](const Pedido&) { return Respuesta{500, ""}; };
  EXPECT_FALSE(correr(n.LeerPlan(raiz)).has_value());
}

TEST_F(NubeFalsa, ActualizarPedidoEnFabricacion) {
  entrar();
  Json pedido = {{"estado", "fabricando"}, {"code", "ABC"}, {"cliente", "Ana"}, {"impresion", {{"ini", "10:00"}}}};
  int estadoPut = 201, estadoSello = 201;
  // Reads answer with the current value of pedido, and the two kinds of write have separate
  // statuses, so each step of ActualizarPedido can be made to fail alone.
  rest = [&](const Pedido& p) {
    if (p.metodo == "GET") return Respuesta{200, aTexto(Json::array({Json{{"data", pedido}}}))};
    if (empiezaPor(p.ruta, "/rest/v1/seguimiento")) return Respuesta{estadoSello, ""};
    return Respuesta{estadoPut, ""};
  };
  auto escritos = [&](std::string_view ruta) { return rutas(ruta).size(); };
  const auto cuando = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 14h;
  AvancePedido a{"7", "Voron", "3 × caja", 40, 25, cuando};
  ResultadoPedido r = correr(n.ActualizarPedido(raiz, "p 1", a));
  ASSERT_FALSE(r.pedido) << r.pedido.texto();
  ASSERT_FALSE(r.seguimiento) << r.seguimiento.texto();
  EXPECT_EQ(escritos("/rest/v1/seguimiento"), 1);
  EXPECT_EQ(rutas("/rest/v1/docs?select").back().ruta, "/rest/v1/docs?select=data&id=eq.p+1");
  Json fila = Json::parse(rutas("/rest/v1/docs?on_conflict").back().cuerpo);
  EXPECT_EQ(fila["id"], "p 1");
  Json esperado = pedido;  // the keys the connector does not own stay
  // "ini" was already in the order and must survive: the progress is merged into impresion and
  // does not replace it.
  esperado["impresion"] = {{"ini", "10:00"}, {"imp", "7"}, {"impNombre", "Voron"}, {"pieza", "3 × caja"},
                           {"pct", 40.0}, {"restante", 25}, {"real", true}, {"actualizado", "2025-03-07T14:00:00Z"}};
  esperado["actualizado"] = "2025-03-07T14:00:00Z";
  EXPECT_EQ(fila["data"], esperado);

  // Not in production: read, never written. A failed write leaves the record
  // alone; a failed record is told apart.
  struct Caso { std::string estado; int put, sello; bool errPedido, errSello; std::size_t escritosDocs, sellos; } casos[] = {
      {"acabado", 201, 201, false, false, 0, 0},
      {"fabricando", 500, 201, true, false, 1, 0},
      {"fabricando", 201, 403, false, true, 1, 1},
  };
  for (const auto& c : casos) {
    pedido["estado"] = c.estado;
    estadoPut = c.put;
    estadoSello = c.sello;
    // Earlier cases have written too, so each one compares with the counts taken just before its
    // own call.
    auto docs = escritos("/rest/v1/docs?on_conflict"), sellos = escritos("/rest/v1/seguimiento");
    r = correr(n.ActualizarPedido(raiz, "p-1", a));
    EXPECT_EQ(bool(r.pedido), c.errPedido) << c.estado << c.put << c.sello;
    EXPECT_EQ(bool(r.seguimiento), c.errSello) << c.estado << c.put << c.sello;
    EXPECT_EQ(escritos("/rest/v1/docs?on_conflict") - docs, c.escritosDocs);
    EXPECT_EQ(escritos("/rest/v1/seguimiento") - sellos, c.sellos);
  }
  rest = [](const Pedido&) { return Respuesta{500, ""}; };
  // Here the read itself fails, and its status must reach the caller in the pedido part of the
  // result.
  EXPECT_EQ(correr(n.ActualizarPedido(raiz, "p-1", a)).pedido.estadoHttp(), 500);
}

TEST(EnlaceProduccion, Tabla) {
  // Trailing slashes are removed before the page is added; an address with nothing left gives an
  // empty link, not a relative one.
  struct Caso { std::string_view site, enlace; } casos[] = {
      {"https://mi.taller", "https://mi.taller/app.html#prod"},
      {"https://mi.taller//", "https://mi.taller/app.html#prod"},
      {"", ""},
      {"/", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(enlaceProduccion(c.site), c.enlace) << c.site;
}

// Base64 and AES-256-GCM opening, to read back what Sellar stored.
std::string deBase64(const std::string& b) {
  // Four characters give three bytes. EVP_DecodeBlock counts the padding as data, so one byte per
  // "=" is taken off below: "QQ==" decodes to 3 bytes, of which 3 - 2 = 1 is real.
  std::string out(b.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b.data()), int(b.size()));
  if (n < 0) return "";
  out.resize(std::size_t(n) - std::ranges::count(b, '='));
  return out;
}
std::optional<std::string> abrir(const std::string& clave, const std::string& iv, const std::string& ct) {
  // The last 16 bytes of ct are the GCM tag. Anything shorter has to stop here, or the subtraction
  // below would wrap around to a huge size.
  if (ct.size() < 16) return std::nullopt;
  std::string texto(ct.size() - 16, '\0');
  std::string tag = ct.substr(ct.size() - 16);
  auto* c = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  // The order is fixed by the cipher interface: choose the cipher, set the nonce length, give key
  // and nonce, decrypt, and set the tag before the final call. That last call fails when key,
  // nonce, data or tag do not match, so the text is returned only if it is authentic.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(clave.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())) &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(texto.data()), &n,
                              reinterpret_cast<const unsigned char*>(ct.data()), int(texto.size())) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(texto.data()) + n, &fin) > 0;
  // The chain above stops at its first failure, and the context is freed on both outcomes because
  // nothing returns before this point.
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return texto;
}

TEST_F(NubeFalsa, SellarGuardaElRegistroCifrado) {
  entrar();
  rest = [](const Pedido&) { return Respuesta{201, ""}; };
  auto antes = sitio->pedidos.size();
  EXPECT_FALSE(correr(n.Sellar(raiz, Json{{"cliente", "Eva"}, {"code", ""}})));
  EXPECT_FALSE(correr(n.Sellar(raiz, Json{{"cliente", "Eva"}})));
  EXPECT_EQ(sitio->pedidos.size(), antes);  // no code, nothing stored

  Json pedido = {{"code", "K7Q-29X"},
                 {"cliente", "Eva"},
                 {"estado", "fabricando"},
                 {"piezas", {"2x soporte"}},
                 {"actualizado", "2024-05-01T10:00:00Z"},
                 {"precio", 99}};
  Error e = correr(n.Sellar(raiz, pedido));
  ASSERT_FALSE(e) << e.texto();
  ASSERT_EQ(sitio->pedidos.size(), antes + 1);
  const Pedido& p = sitio->pedidos.back();
  EXPECT_EQ(p.metodo, "POST");
  EXPECT_EQ(p.ruta, "/rest/v1/seguimiento?on_conflict=id");
  EXPECT_EQ(p.cabecera("Prefer"), "resolution=merge-duplicates,return=minimal");
  EXPECT_FALSE(contiene(p.cuerpo, "K7Q-29X"));
  Json fila = Json::parse(p.cuerpo);
  // Exactly four fields: id, user_id, iv and ct. A fifth could leak part of the order in the
  // clear.
  ASSERT_EQ(fila.size(), 4u) << p.cuerpo;
  EXPECT_EQ(fila["id"], segID("K7Q-29X"));
  EXPECT_EQ(fila["user_id"], "u-1");
  // 16 base64 characters without padding are 12 bytes, the usual nonce length for GCM.
  ASSERT_EQ(fila["iv"].get<std::string>().size(), 16u);

  // Derived here again from the code and the id made from it, independently of the client's cache,
  // to show that the code is enough to open the record.
  auto clave = segClave("K7Q-29X", segID("K7Q-29X"));
  ASSERT_TRUE(clave.has_value());
  auto texto = abrir(*clave, deBase64(fila["iv"]), deBase64(fila["ct"]));
  ASSERT_TRUE(texto.has_value());
  EXPECT_EQ(JsonO::parse(*texto), camposCliente(pedido));

  // The key was derived once and kept for the code: a second seal takes it
  // from the cache and still writes a record that opens with the key derived
  // from the code alone, with a fresh nonce.
  EXPECT_EQ(n.clavesGuardadas(), 1u);
  ASSERT_FALSE(correr(n.Sellar(raiz, pedido)));
  EXPECT_EQ(n.clavesGuardadas(), 1u);
  Json otra = Json::parse(sitio->pedidos.back().cuerpo);
  EXPECT_EQ(otra["id"], fila["id"]);
  EXPECT_NE(otra["iv"], fila["iv"]);
  auto texto2 = abrir(*clave, deBase64(otra["iv"]), deBase64(otra["ct"]));
  ASSERT_TRUE(texto2.has_value());
  EXPECT_EQ(JsonO::parse(*texto2), camposCliente(pedido));
  Json otroPedido = pedido;
  // Keys are kept per code, so a different code adds a second one.
  otroPedido["code"] = "K7Q-30X";
  ASSERT_FALSE(correr(n.Sellar(raiz, otroPedido)));
  EXPECT_EQ(n.clavesGuardadas(), 2u);
  // Signing out drops the keys with the account.
  n.Cerrar();
  EXPECT_EQ(n.clavesGuardadas(), 0u);

  // A refusal of the site comes back as its message.
  rest = [](const Pedido&) { return Respuesta{403, R"({"message":"row-level security"})"}; };
  EXPECT_EQ(correr(n.Sellar(raiz, pedido)).texto(), "row-level security");
}

// ---------------------------------------------------------------------------

TEST(FueraDelHilo, NoDetieneElHiloDeRed) {
  asio::io_context ioc;
  std::promise<void> soltar;
  // A shared future can be copied into the coroutine and again into the work it sends away.
  auto soltado = soltar.get_future().share();
  // The io thread must stay free while the work runs: the work waits for a
  // timer of the io thread, which would never fire if they shared a thread.
  asio::steady_timer t(ioc, 20ms);
  t.async_wait([&](auto) { soltar.set_value(); });
  struct Fin {
    bool soltado;
    std::thread::id trabajo, despues;
  };
  // The future goes in as a parameter, which the coroutine keeps in its own frame; a capture would
  // live in the lambda object instead.
  auto fin = prueba::correr(ioc, [](std::shared_future<void> s) -> asio::awaitable<Fin> {
    Fin f;
    // The five-second limit turns a blocked io thread into a false result instead of a test that
    // hangs.
    auto esperar = [s] { return s.wait_for(std::chrono::seconds(5)) == std::future_status::ready; };
    f.soltado = co_await fueraDelHilo(std::move(esperar));
    auto hilo = [] { return std::this_thread::get_id(); };
    f.trabajo = co_await fueraDelHilo(hilo);
    f.despues = std::this_thread::get_id();
    co_return f;
  }(soltado));
  EXPECT_TRUE(fin.soltado);
  // correr runs ioc on the test's own thread, so this thread's id is that of the io thread.
  EXPECT_NE(fin.trabajo, std::this_thread::get_id());
  EXPECT_EQ(fin.despues, std::this_thread::get_id());  // resumed on the io thread
}

}  // namespace
}  // namespace fjdx
