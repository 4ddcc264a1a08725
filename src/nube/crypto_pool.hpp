#pragma once
// fueraDelHilo: runs CPU-heavy work (the 60,000-iteration key derivation of
// the customer tracking record) on one process-wide worker thread, so that it
// never stalls the io thread and the printers' I/O on it.
//
// The awaiting coroutine suspends while `f` runs on the worker and resumes on
// its own executor (the io thread) with f's result. The worker is created on
// first use and lives until the process ends; jobs run one at a time, in the
// order they were given. `f` must not throw (return errors as values), and it
// must not touch state that belongs to the io thread: it runs on another one.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace fjdx {

namespace asio = boost::asio;

// The worker pool (one thread), made on first call; thread-safe.
asio::thread_pool& poolCripto();

template <class F>
asio::awaitable<std::invoke_result_t<F&>> fueraDelHilo(F f) {
  using R = std::invoke_result_t<F&>;
  // The job keeps the awaiting io_context busy (a work guard) until its
  // result has been handed back there, and the guard is released on the io
  // thread itself: once the result is posted the worker touches nothing of
  // the io_context, which may then end at any moment.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, F f) {
        auto guardia = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(poolCripto(), [handler = std::move(handler), f = std::move(f),
                                  guardia = std::move(guardia)]() mutable {
          R r = f();
          auto ex = guardia.get_executor();
          asio::post(ex, [handler = std::move(handler), r = std::move(r),
                          guardia = std::move(guardia)]() mutable {
            guardia.reset();
            std::move(handler)(std::move(r));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace fjdx
