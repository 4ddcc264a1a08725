#pragma once
// digest: the program's own client for HTTP Digest access authentication
// with MD5 (the "auth" quality of protection, and the older form without
// it), as PrusaLink printers ask for it.
//
// A digest remembers the server's last challenge, so that after the first
// exchange every request is authorised on the first try with a growing nonce
// count. get() makes at most two attempts: one with the stored challenge (or
// none yet), and, when the server answers 401 with a new challenge, one more
// with it. A challenge that comes on the second attempt is taken only when it
// says stale=true (exactly, in lower case): it is then stored for the next
// request, though this one still fails; any other is ignored.
//
// Errors: the transport's failure unchanged, "URL no válida: …", "HTTP %d"
// for statuses of 300 and more, "HTTP 401" when the server keeps refusing.
// Bodies are read up to the shared client's 4 MiB.
//
// Threading: the challenge and the count are guarded by `mu`, held only
// while a header is built or a challenge stored, never across a request; a
// digest may be used by several tasks at once (a poll and a connection test).
#include <boost/asio/awaitable.hpp>

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "comun/error.hpp"
#include "red/contexto.hpp"

namespace fjdx {

// The parameters of a "WWW-Authenticate: Digest …" value, names in lower
// case, quoted values without their quotes (no escapes), bare values
// trimmed; a later repetition of a name wins. Empty for any other scheme.
// A quoted value without its closing quote ends the reading (it is not kept).
std::map<std::string, std::string> parseDigest(std::string_view valor);

// MD5 of the bytes of `t` as 32 lower-case hexadecimal digits.
std::string md5hex(std::string_view t);

class digest {
 public:
  // `usuario` empty means the PrusaLink default, "maker".
  digest(std::string usuario, std::string clave);

  // A GET of `url` with Digest authentication. The body (empty for a 204).
  asio::awaitable<Res<std::string>> get(Ctx ctx, std::string url);

  // The Authorization value for the next request of `metodo` on `uri` (path
  // and query) with the stored challenge; counts one more use of the nonce.
  // The client nonce is 16 fresh random hexadecimal digits per header.
  std::string cabecera(std::string_view metodo, std::string_view uri);
  // The same with a given client nonce, so a header can be checked against
  // published examples.
  std::string cabecera(std::string_view metodo, std::string_view uri, std::string_view cnonce);

  // Stores a parsed challenge ("realm", "nonce", "opaque", "qop"; absent ones
  // empty) and restarts the nonce count.
  void guardar(const std::map<std::string, std::string>& reto);

  const std::string usuario;
  const std::string clave;

 private:
  bool conoceNonce();

  std::mutex mu;
  std::string realm, nonce, opaque, qop;
  unsigned nc = 0;  // headers made with the current nonce
};

}  // namespace fjdx
