// Sealing the customer's record: id, key and cipher exactly as the site's
// tracking page derives and opens them (see seguimiento.hpp). OpenSSL's
// failures come back as Error values; nothing here throws.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "seg/seguimiento.hpp"

namespace fjdx {

namespace {

constexpr std::string_view kPrefijoID = "trk5q-nx:";
constexpr std::string_view kPrefijoSal = "trk5q-mzwv:";
constexpr int kIteraciones = 60000;
constexpr int kLargoClave = 32;
constexpr int kLargoNonce = 12;
constexpr int kLargoTag = 16;

using CtxCifrado = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Views the same memory without copying. Unsigned bytes also keep values above 127 from being
// sign-extended when base64 shifts them.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string base64(std::string_view b) {
  static constexpr char kAlfabeto[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string r;
  // Each started group of three bytes gives four characters, so the 12-byte nonce gives 16.
  r.reserve((b.size() + 2) / 3 * 4);
  const unsigned char* p = bytes(b);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    unsigned v = unsigned(p[i]) << 16 | unsigned(p[i + 1]) << 8 | p[i + 2];
    r += kAlfabeto[v >> 18 & 63];
    r += kAlfabeto[v >> 12 & 63];
    r += kAlfabeto[v >> 6 & 63];
    r += kAlfabeto[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=". Missing low bits
  // count as zero: the single byte 0x4D yields indexes 19 and 16, hence "TQ==".
  if (std::size_t resto = b.size() - i; resto > 0) {
    unsigned v = unsigned(p[i]) << 16 | (resto == 2 ? unsigned(p[i + 1]) << 8 : 0u);
    r += kAlfabeto[v >> 18 & 63];
    r += kAlfabeto[v >> 12 & 63];
    r += resto == 2 ? kAlfabeto[v >> 6 & 63] : '=';
    r += '=';
  }
  return r;
}

std::string segID(std::string_view codigo) {
  std::string datos = std::string(kPrefijoID) + std::string(codigo);
  unsigned char resumen[EVP_MAX_MD_SIZE];
  unsigned int largo = 0;
  // SHA-256 of a memory buffer cannot fail short of a broken OpenSSL; then
  // the id would be all zeros and the page would simply not find the record.
  if (EVP_Digest(datos.data(), datos.size(), resumen, &largo, EVP_sha256(), nullptr) != 1)
    std::fill(std::begin(resumen), std::end(resumen), 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // The first 12 bytes of the digest, high half first, make the 24 characters.
  for (int i = 0; i < 12; ++i) {
    id += kHex[resumen[i] >> 4];
    id += kHex[resumen[i] & 15];
  }
  return id;
}

Res<std::string> segClave(std::string_view codigo, std::string_view id) {
  // OpenSSL takes the length as an int, so a longer code could not be passed whole.
  if (codigo.size() > INT_MAX) return falla("no se pudo derivar la clave: código demasiado largo");
  std::string sal = std::string(kPrefijoSal) + std::string(id);
  std::string clave(kLargoClave, '\0');
  if (PKCS5_PBKDF2_HMAC(codigo.data(), int(codigo.size()), bytes(sal), int(sal.size()),
                        kIteraciones, EVP_sha256(), kLargoClave,
                        reinterpret_cast<unsigned char*>(clave.data())) != 1)
    return falla("no se pudo derivar la clave");
  return clave;
}

Res<Sellado> segCifrar(std::string_view id, std::string_view clave, const JsonO& registro) {
  if (clave.size() != kLargoClave) return falla("no se pudo cifrar: la clave no tiene 32 bytes");
  const std::string texto = aTexto(registro);
  // The tag's 16 bytes are left out of the limit so that text plus tag still fits in an int.
  if (texto.size() > std::size_t(INT_MAX - kLargoTag)) return falla("no se pudo cifrar: registro demasiado grande");

  unsigned char nonce[kLargoNonce];
  // An order's key is the same each time it is resealed, so the nonce must be new for each call:
  // repeating one under the same GCM key exposes relations between the texts and lets tags be
  // forged.
  if (RAND_bytes(nonce, kLargoNonce) != 1) return falla("no se pudo cifrar: sin números aleatorios");

  CtxCifrado ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return falla("no se pudo cifrar: sin memoria");
  // GCM's default nonce length is the standard 12 bytes.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(clave), nonce) != 1)
    return falla("no se pudo cifrar");

  // GCM adds no padding, so the ciphertext is as long as the text and the tag follows it. A
  // 100-byte record fills 116 bytes, which become 156 Base64 characters.
  std::string salida(texto.size() + kLargoTag, '\0');
  auto* out = reinterpret_cast<unsigned char*>(salida.data());
  int n = 0, fin = 0;
  if (!texto.empty() && EVP_EncryptUpdate(ctx.get(), out, &n, bytes(texto), int(texto.size())) != 1)
    return falla("no se pudo cifrar");
  if (EVP_EncryptFinal_ex(ctx.get(), out + n, &fin) != 1) return falla("no se pudo cifrar");
  n += fin;
  // The tag exists only after the final step. By then n marks the end of the ciphertext, and
  // checking it against the text's size ensures the tag lands in exactly the last 16 bytes.
  if (std::size_t(n) != texto.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kLargoTag, out + n) != 1)
    return falla("no se pudo cifrar");

  return Sellado{std::string(id), base64({reinterpret_cast<const char*>(nonce), kLargoNonce}),
                 base64(salida)};
}

Res<Sellado> segSellar(std::string_view codigo, const JsonO& registro) {
  std::string id = segID(codigo);
  auto clave = segClave(codigo, id);
  if (!clave) return falla(clave.error());
  auto r = segCifrar(id, *clave, registro);
  // The key is wiped whether or not the encryption succeeded; r carries only the id, nonce and
  // ciphertext, or an error.
  OPENSSL_cleanse(clave->data(), clave->size());
  return r;
}

}  // namespace fjdx
