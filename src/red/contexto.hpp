#pragma once
// Contexto: a cancellation context, the one way time limits and cancellation
// reach network operations.
//
// A context ends once: when cancelar() is called, when its deadline passes, or
// when its parent ends. After that error() says why ("context canceled" /
// "context deadline exceeded") and every callback registered with alTerminar
// has run. Children end with their parent; a child's deadline is never later
// than its parent's.
//
// Threading: every context belongs to one io_context, and its callbacks run on
// that io_context's thread. cancelar() may be called from any thread (from
// another thread the ending is posted to the io thread). Everything else is
// meant for the io thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "comun/error.hpp"

namespace fjdx {

namespace asio = boost::asio;

class Contexto;
using Ctx = std::shared_ptr<Contexto>;

// The errors a context ends with; recognised with Error::es().
const Error& errCancelado();  // "context canceled"
const Error& errPlazo();      // "context deadline exceeded"

class Contexto : public std::enable_shared_from_this<Contexto> {
 public:
  using Reloj = std::chrono::steady_clock;
  using Ejecutor = asio::io_context::executor_type;

  // A context that never ends by itself (the root of a tree).
  static Ctx raiz(asio::io_context& ioc);
  // A child that ends with its parent or when cancelled.
  static Ctx hijo(const Ctx& padre);
  // A child that also ends `d` from now (or at the parent's deadline if sooner).
  static Ctx conPlazo(const Ctx& padre, Reloj::duration d);

  ~Contexto();
  Contexto(const Contexto&) = delete;
  Contexto& operator=(const Contexto&) = delete;

  void cancelar();
  bool terminado() const;
  Error error() const;  // none while the context lives
  std::optional<Reloj::time_point> plazo() const { return plazo_; }
  Ejecutor ejecutor() const { return ioc_.get_executor(); }
  asio::io_context& ioc() const { return ioc_; }

  // Registration of an end callback; unregisters when destroyed.
  class Registro {
   public:
    Registro() = default;
    Registro(Registro&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) { o.id_ = 0; }
    Registro& operator=(Registro&& o) noexcept;
    ~Registro() { soltar(); }
    void soltar();

   private:
    friend class Contexto;
    Registro(std::weak_ptr<Contexto> c, std::uint64_t id) : ctx_(std::move(c)), id_(id) {}
    std::weak_ptr<Contexto> ctx_;
    std::uint64_t id_ = 0;
  };

  // Runs `f` once on the io thread when the context ends. If the context has
  // already ended, `f` is NOT run: callers check terminado() after
  // registering, before they start waiting.
  [[nodiscard]] Registro alTerminar(std::function<void()> f);

 private:
  explicit Contexto(asio::io_context& ioc);
  void terminar(const Error& causa);  // io thread only

  asio::io_context& ioc_;
  Ctx padre_;
  Registro enPadre_;
  std::optional<Reloj::time_point> plazo_;
  std::unique_ptr<asio::steady_timer> reloj_;

  mutable std::mutex mu_;
  bool fin_ = false;
  Error err_;
  std::uint64_t siguiente_ = 1;
  std::map<std::uint64_t, std::function<void()>> avisos_;
};

}  // namespace fjdx
