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
// left unusable (a socket half-way through a frame), so callers close it
// when `fin` is set if they mean to use it again.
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
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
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
  BajoContexto nombrado(std::string_view paso = {}) const {
    BajoContexto b = *this;
    if (!paso.empty()) b.paso_ = paso;
    b.nombrar_ = true;
    return b;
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

}  // namespace fjdx

namespace boost::asio {

template <typename... Ts>
class async_result<fjdx::BajoContexto, void(boost::system::error_code, Ts...)> {
 public:
  using return_type =
      awaitable<std::tuple<fjdx::Error, boost::system::error_code, std::decay_t<Ts>...>>;

  template <typename Initiation, typename... Args>
  static return_type initiate(Initiation init, fjdx::BajoContexto b, Args... args) {
    static_assert((std::is_default_constructible_v<std::decay_t<Ts>> && ...),
                  "bajo: the step's values must be default-constructible");
    cancellation_signal corte;
    auto reg = b.corte()->alTerminar([&corte] { corte.emit(cancellation_type::terminal); });
    if (fjdx::Error e = b.fin()) co_return return_value(std::move(e), {}, std::decay_t<Ts>{}...);
    auto como = bind_cancellation_slot(corte.slot(), as_tuple(use_awaitable));
    auto r = co_await async_initiate<decltype(como), void(boost::system::error_code, Ts...)>(
        std::move(init), como, std::move(args)...);
    reg.soltar();
    co_return std::tuple_cat(std::make_tuple(b.fin()), std::move(r));
  }

 private:
  static std::tuple<fjdx::Error, boost::system::error_code, std::decay_t<Ts>...> return_value(
      fjdx::Error e, boost::system::error_code ec, std::decay_t<Ts>... v) {
    return {std::move(e), ec, std::move(v)...};
  }
};

}  // namespace boost::asio
