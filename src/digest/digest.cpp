/*
 * Answers HTTP Digest challenges for GET requests. A 401 reply's header is split by parseDigest,
 * stored by guardar, and turned by cabecera into the Authorization value of the next attempt,
 * which get sends. The stored challenge and its use count outlive a single get, so later calls
 * start authorised. Both are shared between tasks and touched only under the mutex.
 */
#include "digest/digest.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <random>

#include "comun/texto.hpp"
#include "red/http.hpp"

namespace fjdx {

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigitos[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: the byte 0xa7 gives "a7".
    s += kDigitos[p[i] >> 4];
    s += kDigitos[p[i] & 0x0f];
  }
  return s;
}

// 8 bytes from OpenSSL's secure source. Should it ever fail, a header must
// still go out: the nonce then comes from the standard library's device.
std::string clienteNonce() {
  std::array<unsigned char, 8> b{};
  if (::RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  return hex(b.data(), b.size());
}

}  // namespace

std::string md5hex(std::string_view t) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  if (::EVP_Digest(t.data(), t.size(), md.data(), &n, ::EVP_md5(), nullptr) != 1) return "";
  return hex(md.data(), n);
}

std::map<std::string, std::string> parseDigest(std::string_view valor) {
  std::map<std::string, std::string> r;
  std::string s = recortar(valor);
  // Only the scheme test uses the lower-case copy; the values are cut from the original text,
  // since a nonce or realm must go back with its case intact.
  if (!empiezaPor(minusculas(s), "digest ")) return r;
  std::string_view resto(s);
  resto.remove_prefix(7);
  // One name=value pair per turn. With `Digest qop="auth,auth-int", stale=true` the first turn
  // stores qop as auth,auth-int, because a quoted value runs to its closing quote and may hold
  // commas; the next skips the comma and space and stores stale as true.
  for (;;) {
    while (!resto.empty() && (resto.front() == ' ' || resto.front() == ',')) resto.remove_prefix(1);
    auto igual = resto.find('=');
    if (igual == std::string_view::npos) break;
    std::string nombre = minusculas(recortar(resto.substr(0, igual)));
    resto.remove_prefix(igual + 1);
    std::string v;
    if (!resto.empty() && resto.front() == '"') {
      auto cierre = resto.find('"', 1);
      if (cierre == std::string_view::npos) break;
      v = std::string(resto.substr(1, cierre - 1));
      resto.remove_prefix(cierre + 1);
    } else {
      auto coma = resto.find(',');
      // Without a comma, coma is npos and substr takes all the rest. When there is one, it stays
      // in resto for the skipping at the top of the loop.
      v = recortar(resto.substr(0, coma));
      resto.remove_prefix(coma == std::string_view::npos ? resto.size() : coma);
    }
    r[std::move(nombre)] = std::move(v);
  }
  return r;
}

digest::digest(std::string u, std::string c)
    : usuario(u.empty() ? std::string("maker") : std::move(u)), clave(std::move(c)) {}

// Takes the mutex itself, so it must not be called with mu held: std::mutex is not recursive.
bool digest::conoceNonce() {
  std::lock_guard lk(mu);
  return !nonce.empty();
}

void digest::guardar(const std::map<std::string, std::string>& reto) {
  auto valor = [&](const char* k) {
    auto it = reto.find(k);
    return it == reto.end() ? std::string() : it->second;
  };
  std::lock_guard lk(mu);
  realm = valor("realm");
  nonce = valor("nonce");
  opaque = valor("opaque");
  qop = valor("qop");
  // The server expects the count to start at 1 for each new nonce; cabecera increments before use,
  // hence the zero.
  nc = 0;
}

std::string digest::cabecera(std::string_view metodo, std::string_view uri) {
  return cabecera(metodo, uri, clienteNonce());
}

std::string digest::cabecera(std::string_view metodo, std::string_view uri, std::string_view cnonce) {
  // Held for the whole build, so two tasks cannot send the same count, nor mix the realm of one
  // challenge with the nonce of another.
  std::lock_guard lk(mu);
  ++nc;
  const std::string ha1 = md5hex(fmt::format("{}:{}:{}", usuario, realm, clave));
  const std::string ha2 = md5hex(fmt::format("{}:{}", metodo, uri));
  // Eight hexadecimal digits, as the protocol wants: the tenth use gives 0000000a. The same text
  // must go into both the hash and the nc field, or the server computes another response.
  const std::string cuenta = fmt::format("{:08x}", nc);
  std::string h = fmt::format(R"(Digest username="{}", realm="{}", nonce="{}", uri="{}")", usuario,
                              realm, nonce, uri);
  std::string respuesta;
  // The "auth" protection whenever the server offers it among others
  // ("auth,auth-int"); the older form otherwise.
  if (contiene(qop, "auth")) {
    respuesta = md5hex(fmt::format("{}:{}:{}:{}:auth:{}", ha1, nonce, cuenta, cnonce, ha2));
    h += fmt::format(R"(, qop=auth, nc={}, cnonce="{}")", cuenta, cnonce);
  } else {
    respuesta = md5hex(fmt::format("{}:{}:{}", ha1, nonce, ha2));
  }
  // MD5 is what PrusaLink speaks; it is named whatever the challenge asked.
  h += fmt::format(R"(, response="{}", algorithm=MD5)", respuesta);
  if (!opaque.empty()) h += fmt::format(R"(, opaque="{}")", opaque);
  return h;
}

asio::awaitable<Res<std::string>> digest::get(Ctx ctx, std::string url) {
  std::string uri;
  {
    auto u = boost::urls::parse_uri(url);
    if (!u) co_return falla(fmt::format("URL no válida: {} ({})", url, u.error().message()));
    uri = u->encoded_path().empty() ? std::string("/") : std::string(u->encoded_path());
    if (u->has_query()) uri += "?" + std::string(u->encoded_query());
  }

  for (int intento = 0; intento < 2; ++intento) {
    PeticionHTTP p;
    p.url = url;
    // Before any challenge has been stored, the request goes out bare and the 401 it draws
    // supplies the nonce. The header is rebuilt on each attempt, so a retry carries the new
    // challenge and a fresh count.
    if (conoceNonce()) p.cabeceras.emplace_back("Authorization", cabecera("GET", uri));
    auto r = co_await clienteHTTP().hacer(ctx, std::move(p));
    if (!r) co_return falla(r.error());
    if (r->estado != 401) {
      if (r->estado == 204) co_return std::string();
      if (r->estado < 300) co_return std::move(r->cuerpo);
      co_return falla(Error::http(r->estado));
    }
    auto reto = parseDigest(r->cabecera("WWW-Authenticate"));
    auto n = reto.find("nonce");
    // Another scheme gives an empty map and ends here too, leaving the stored challenge as it was.
    if (n == reto.end() || n->second.empty()) break;
    // A second refusal is followed only when the server says our nonce merely
    // aged (stale); such a challenge is kept even when no attempt is left, so
    // the next request starts from it.
    auto stale = reto.find("stale");
    const bool seguir = intento == 0 || (stale != reto.end() && stale->second == "true");
    if (intento == 1 && !seguir) break;
    guardar(reto);
  }
  // Reached when a challenge was unusable or both attempts were refused.
  co_return falla(Error::http(401));
}

}  // namespace fjdx
