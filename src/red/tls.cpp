#include "red/tls.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include <memory>

namespace fjdx {

namespace {

namespace ssl = boost::asio::ssl;

std::unique_ptr<ssl::context> hacer(bool verificar) {
  try {
    auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    if (verificar) {
      c->set_default_verify_paths(ec);
      c->set_verify_mode(ssl::verify_peer, ec);
      ::SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    } else {
      c->set_verify_mode(ssl::verify_none, ec);
    }
    return c;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

ssl::context* tlsVerificado() {
  static const std::unique_ptr<ssl::context> c = hacer(true);
  return c.get();
}

ssl::context* tlsImpresora() {
  static const std::unique_ptr<ssl::context> c = hacer(false);
  return c.get();
}

}  // namespace fjdx
