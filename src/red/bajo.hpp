#pragma once
// bajo: the one way an I/O step is awaited under a context.
//
// bajo(...) is a completion token. Given to any Asio or Beast operation that
// completes with an error code first, it makes the operation an awaitable
// that gives back the context's verdict beside the operation's own results:
//
//   auto [fin, ec, n] = co_await sock.async_read_some(b, bajo(ctx, limite, "read"));
//   if (fin) co_return falla(fin);   // the context (or the limit) ended the step
//   if (ec) co_return falla(errorDeRed(ec, "read"));
//
// What the token does, in this order: it registers with the context for the
// step's duration; when the context has already ended it does not start the
// step at all (nothing is written, nothing is dialled) and `fin` says why;
// otherwise it awaits the step with Asio's per-operation cancellation wired
// to the context's end, so the context's end cuts just this step, at once;
// after the step it checks the context again, so an ending that races the
// step's completion is not missed. `fin` is none only when the context lived
// through the whole step; then `ec` and the values are the step's own.
//
// The cut is Asio's terminal cancellation: the object the step ran on may be
// left unusable (a socket half-way through a frame), so a caller that keeps
// the object closes it when `fin` is set.
//
// The token wraps the operation's own handler rather than adding a
// coroutine: the step's tie to its context (the registration and the
// signal, one small record kept beside the operation's initiation, with no
// allocation of its own) lives exactly as long as the operation.
//
// How `fin` is worded is the program's one usual way: the caller's context's
// error when that context ended ("context canceled", "context deadline
// exceeded"), else, when only the step's own limit passed, an "i/o timeout"
// naming the step ("read: i/o timeout", Fallo::agotado). With nombrado(), a
// context's error is told under the step's name as well ("dial tcp
// 1.2.3.4:80: context canceled"). The name is borrowed: the caller's text
// must outlive the step.
//
// The operation's completion values other than the error code must be
// default-constructible (they are empty when the step never started). io
// thread only, like the contexts themselves.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "comun/error.hpp"
#include "red/contexto.hpp"

namespace fjdx {

class BajoContexto {
 public:
  // The verdict: none while both contexts live (see above).
  Error fin() const;
  // The same step, with a context's error told under the step's name
  // (`paso`, or the name already given).
  BajoContexto nombrado(std::string_view paso = {}) const& {
    BajoContexto b = *this;
    return std::move(b).nombrado(paso);
  }
  // On a token made for this one step (`bajo(ctx).nombrado(paso)`), the
  // same token, named in place: no second copy of it lives beside the first
  // in the awaiting coroutine's frame while the step runs.
  BajoContexto&& nombrado(std::string_view paso = {}) && {
    if (!paso.empty()) paso_ = paso;
    nombrar_ = true;
    return std::move(*this);
  }
  // The context whose end cuts the step.
  const Ctx& corte() const { return corte_; }

 private:
  friend BajoContexto bajo(Ctx ctx);
  friend BajoContexto bajo(Ctx ctx, std::chrono::steady_clock::duration limite, std::string_view paso);
  friend BajoContexto bajo(Ctx ctx, Ctx limite, std::string_view paso);
  BajoContexto(Ctx ctx, Ctx corte, std::string_view paso) : ctx_(std::move(ctx)), corte_(std::move(corte)), paso_(paso) {}

  Ctx ctx_;                // whose error is told
  Ctx corte_;              // whose end cuts the step: ctx_ or a child of it with the step's own limit
  std::string_view paso_;  // the step's name; the caller's text outlives the step
  bool nombrar_ = false;
};

// A step bounded by the context alone.
BajoContexto bajo(Ctx ctx);
// A step bounded by the context and by a limit of its own, counted from now.
BajoContexto bajo(Ctx ctx, std::chrono::steady_clock::duration limite, std::string_view paso);
// A step bounded by the context and by `limite`, a child of it that bounds
// several steps together (a dial and a handshake within one limit).
BajoContexto bajo(Ctx ctx, Ctx limite, std::string_view paso);

namespace bajo_detalle {

// One step's tie to its context: the registration that emits the signal
// when the context ends. It lives in the initiation, which Asio keeps in
// place (in the frame of the awaitable that runs the operation) until the
// operation's handler has run, so the tie needs no allocation of its own.
// It moves only while the step has not started: the initiation is moved
// into place first; atar() then registers, and from then on the context's
// callback and the operation's slot point at it. Out of line, so each
// operation adds little code.
struct Corte {
  explicit Corte(BajoContexto b) : b(std::move(b)) {}
  // Only an unstarted tie moves; the new one starts unregistered, with a
  // signal of its own.
  Corte(Corte&& o) noexcept : b(std::move(o.b)) {}
  Corte& operator=(Corte&&) = delete;
  ~Corte();
  // Registers with the context whose end cuts the step; the tie stays put
  // from here until the step's handler has run.
  void atar();
  BajoContexto b;
  asio::cancellation_signal senal;
  Contexto::Registro reg;
};

// The handler given to the operation: it carries the awaiting coroutine's
// handler and the step's tie, offers the signal's slot for per-operation
// cancellation, and on completion drops the tie, takes the verdict and
// resumes the coroutine with it beside the operation's results.
template <class H, class... Ts>
class Paso {
 public:
  using executor_type = asio::associated_executor_t<H>;
  using cancellation_slot_type = asio::cancellation_slot;

  Paso(H h, Corte* c) : h_(std::move(h)), c_(c) {}
  executor_type get_executor() const noexcept { return asio::get_associated_executor(h_); }
  cancellation_slot_type get_cancellation_slot() const noexcept { return c_->senal.slot(); }

  void operator()(boost::system::error_code ec, Ts... v) {
    c_->reg.soltar();
    Error fin = c_->b.fin();
    std::move(h_)(std::tuple<Error, boost::system::error_code, Ts...>(std::move(fin), ec, std::move(v)...));
  }

 private:
  H h_;
  Corte* c_;  // in the initiation, which outlives this handler's call
};

// A step under an ended context completes without starting, as if by post.
// Apart from the initiation below so that it is made once per kind of
// result, not once per operation.
template <class H, class... Ts>
void sinEmpezar(H h, Error fin) {
  auto ex = asio::get_associated_executor(h);
  std::tuple<Error, boost::system::error_code, Ts...> r(std::move(fin), boost::system::error_code(), Ts{}...);
  asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
}

// The operation's initiation, wrapped: a step under an ended context is not
// started, and its verdict is handed back as an ordinary completion.
template <class Init, class... Ts>
struct Inicio {
  Init init;
  Corte corte;

  template <class H, class... Args>
  void operator()(H&& h, Args&&... args) {
    if (Error fin = corte.b.fin()) {
      sinEmpezar<std::decay_t<H>, Ts...>(std::forward<H>(h), std::move(fin));
      return;
    }
    corte.atar();
    std::move(init)(Paso<std::decay_t<H>, Ts...>(std::forward<H>(h), &corte), std::forward<Args>(args)...);
  }
};

}  // namespace bajo_detalle

}  // namespace fjdx

namespace boost::asio {

template <typename... Ts>
class async_result<fjdx::BajoContexto, void(boost::system::error_code, Ts...)> {
 public:
  using Resultado = std::tuple<fjdx::Error, boost::system::error_code, std::decay_t<Ts>...>;
  using return_type = awaitable<Resultado>;

  template <typename Initiation, typename... Args>
  static return_type initiate(Initiation&& init, fjdx::BajoContexto b, Args&&... args) {
    static_assert((std::is_default_constructible_v<std::decay_t<Ts>> && ...),
                  "bajo: the step's values must be default-constructible");
    using Inicio = fjdx::bajo_detalle::Inicio<std::decay_t<Initiation>, std::decay_t<Ts>...>;
    return async_initiate<const use_awaitable_t<>&, void(Resultado)>(
        Inicio{std::forward<Initiation>(init), fjdx::bajo_detalle::Corte(std::move(b))}, use_awaitable, std::forward<Args>(args)...);
  }
};

}  // namespace boost::asio
