#include "red/fallos.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/err.h>

#include <cctype>

namespace fjdx {

namespace {

namespace asio = boost::asio;

struct Clase {
  std::string razon;
  Fallo fallo = Fallo::otro;
  bool deSistema = false;  // an errno of the socket call (written "connect: …" after a dial)
};

// The words are the ones the users' messages are chosen by ("connection
// refused", "no route to host", "i/o timeout"); the kind carries the same
// information for callers that classify without reading the text.
Clase clasificar(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::connection_refused) return {"connection refused", Fallo::rechazada, true};
  if (ec == e::host_unreachable) return {"no route to host", Fallo::inalcanzable, true};
  if (ec == e::network_unreachable) return {"network is unreachable", Fallo::inalcanzable, true};
  if (ec == e::timed_out || ec == boost::beast::error::timeout) return {"i/o timeout", Fallo::agotado};
  if (ec == e::operation_aborted) return {"operation was canceled", Fallo::cancelado};
  if (ec == e::host_not_found || ec == e::no_data) return {"no such host", Fallo::otro};
  if (ec == e::host_not_found_try_again) return {"temporary failure in name resolution", Fallo::otro};
  if (ec == e::eof) return {"EOF", Fallo::cerrada};
  if (ec == e::connection_reset) return {"connection reset by peer", Fallo::cerrada, true};
  if (ec == e::broken_pipe) return {"broken pipe", Fallo::cerrada, true};
  if (ec == e::connection_aborted) return {"software caused connection abort", Fallo::otro, true};
  if (ec == asio::ssl::error::stream_truncated) return {"tls: unexpected EOF", Fallo::cerrada};
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL's own reason ("certificate verify failed", "wrong version number").
    const char* r = ::ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return {std::string("tls: ") + (r ? r : ec.message()), Fallo::otro};
  }
  std::string m = ec.message();
  // System messages start with a capital ("Address family not supported");
  // ours are lower case, but an acronym ("HTTP …") stays as it is.
  if (m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) &&
      std::islower(static_cast<unsigned char>(m[1])))
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return {m, Fallo::otro, ec.category() == boost::system::system_category()};
}

}  // namespace

Error errorDeRed(const boost::system::error_code& ec, const std::string& que) {
  if (!ec) return Error();
  Clase c = clasificar(ec);
  std::string texto = que;
  if (!texto.empty()) texto += ": ";
  // A failed dial reads "dial tcp 1.2.3.4:80: connect: connection refused",
  // the way the system's own dial errors are worded.
  if (c.deSistema && que.starts_with("dial ")) texto += "connect: ";
  texto += c.razon;
  return Error::nuevo(std::move(texto), c.fallo);
}

}  // namespace fjdx
