#pragma once
// The program's two TLS client settings, each made once for the process.
//
// tlsVerificado: for the workshop site and ntfy. TLS 1.2 or newer; the
// server's certificate is checked against the system's store (OpenSSL's
// default paths; SSL_CERT_FILE and SSL_CERT_DIR count until it is first
// made); callers add SNI and the host-name check per connection.
//
// tlsImpresora: for a printer's own broker, and nothing else. Printers
// present self-signed certificates that no authority vouches for and that
// name no host the user could check, so the certificate is not verified:
// encryption without authentication, which is what the printer offers.
//
// Both give null when OpenSSL could not make the settings.
namespace boost::asio::ssl {
class context;
}

namespace fjdx {

boost::asio::ssl::context* tlsVerificado();
boost::asio::ssl::context* tlsImpresora();

}  // namespace fjdx
