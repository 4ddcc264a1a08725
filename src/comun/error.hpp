#pragma once
// Error: the one failure value of the program. Errors are values: every
// operation that can fail returns an Error (or a Res<T>, the result or the
// error), and exceptions never cross a module boundary.
//
// An Error is either "none" (ok()) or carries a user-facing text, a kind
// (Fallo) that says which transport failure it was, the HTTP status of a
// refusal (estadoHttp()), and optionally a cause. Messages that depend on a
// refusal are chosen by its status, never by reading the text.
// A few errors are recognised by identity (es()): they are created once as
// constants and compared by pointer, also through wrapping.
//
// Cheap to copy (one shared pointer); immutable; safe to share between threads.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace fjdx {

// Kind of failure, as far as the user's messages depend on it.
enum class Fallo {
  otro,           // anything else: the text is what counts
  rechazada,      // TCP connection refused
  inalcanzable,   // no route to host / network unreachable / host not found
  agotado,        // a read or connect time-out ("i/o timeout")
  plazo,          // a context's deadline passed ("context deadline exceeded")
  cancelado,      // a context was cancelled ("context canceled")
  limiteCliente,  // the HTTP client's own overall time-out ("Client.Timeout")
  cerrada,        // the peer ended the connection (EOF, reset, a WebSocket close)
};

class Error {
 public:
  Error() = default;  // no error

  // A new error with the given text and kind.
  static Error nuevo(std::string texto, Fallo fallo = Fallo::otro) {
    return Error(std::make_shared<const Datos>(Datos{std::move(texto), fallo, 0, nullptr}));
  }
  // A server answered with `estado` instead of what was asked;
  // the text is the server's own explanation, or "HTTP <estado>" without one.
  static Error http(int estado, std::string texto = {}) {
    if (texto.empty()) texto = "HTTP " + std::to_string(estado);
    return Error(std::make_shared<const Datos>(Datos{std::move(texto), Fallo::otro, estado, nullptr}));
  }
  // An error with a new text that keeps the cause's kind, status and
  // identity, so es(), fallo() and estadoHttp() see through the wrapping.
  static Error envolver(std::string texto, const Error& causa) {
    return Error(std::make_shared<const Datos>(
        Datos{std::move(texto), causa.fallo(), causa.estadoHttp(), causa.d_}));
  }

  bool ok() const { return d_ == nullptr; }
  // True when there IS an error, so that `if (err)` reads as "if it failed".
  explicit operator bool() const { return d_ != nullptr; }

  const std::string& texto() const {
    static const std::string vacio;
    return d_ ? d_->texto : vacio;
  }
  Fallo fallo() const { return d_ ? d_->fallo : Fallo::otro; }
  // The HTTP status of the refusal this error is (or wraps); 0 for any other.
  int estadoHttp() const { return d_ ? d_->estado : 0; }

  // True when this error is `centinela` or wraps it.
  bool es(const Error& centinela) const {
    if (!centinela.d_) return false;
    for (auto p = d_; p; p = p->causa)
      if (p == centinela.d_) return true;
    return false;
  }

 private:
  struct Datos {
    std::string texto;
    Fallo fallo;
    int estado;
    std::shared_ptr<const Datos> causa;
  };
  explicit Error(std::shared_ptr<const Datos> d) : d_(std::move(d)) {}
  std::shared_ptr<const Datos> d_;
};

// The result of an operation: its value, or the error.
template <class T>
using Res = std::expected<T, Error>;

inline std::unexpected<Error> falla(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> falla(std::string texto, Fallo f = Fallo::otro) {
  return std::unexpected<Error>(Error::nuevo(std::move(texto), f));
}

}  // namespace fjdx
