#include "red/tls.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include "sistema/sistema.hpp"

namespace fjdx {

namespace {

namespace ssl = boost::asio::ssl;

std::unique_ptr<ssl::context> hacer(bool verificar) {
  try {
    auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    if (verificar) {
      // SSL_CERT_FILE and SSL_CERT_DIR, when set, name the trusted roots;
      // otherwise the system's (on Windows its ROOT store, which OpenSSL
      // does not read by itself).
      c->set_default_verify_paths(ec);
      if (!std::getenv("SSL_CERT_FILE") && !std::getenv("SSL_CERT_DIR")) {
        X509_STORE* almacen = SSL_CTX_get_cert_store(c->native_handle());
        for (const std::string& der : sistema::raicesDelSistema()) {
          const auto* p = reinterpret_cast<const unsigned char*>(der.data());
          if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
            X509_STORE_add_cert(almacen, x);  // a duplicate only leaves an error queued
            X509_free(x);
          }
        }
        ERR_clear_error();
      }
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
