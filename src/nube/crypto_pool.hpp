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
#include <boost/asio/co_spawn.hpp>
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
  // Not a coroutine itself: co_spawn keeps the lambda (and so `f`) alive
  // until the job ends and completes, through use_awaitable, on the awaiting
  // coroutine's executor.
  return asio::co_spawn(
      poolCripto(), [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
}

}  // namespace fjdx
