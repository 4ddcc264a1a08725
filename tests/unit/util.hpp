#pragma once
// Helpers for unit tests that run coroutines.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <future>
#include <stdexcept>
#include <optional>

namespace fjdx::prueba {

// Sets an environment variable of this process (for the TLS library's
// SSL_CERT_FILE); 0 when it worked.
inline int ponerVariable(const char* nombre, const std::string& valor) {
#ifdef _WIN32
  return _putenv_s(nombre, valor.c_str());
#else
  return ::setenv(nombre, valor.c_str(), 1);
#endif
}

namespace asio = boost::asio;

// Awaits an operation and hands back its error code with its results.
inline constexpr auto tupla = asio::as_tuple(asio::use_awaitable);

// Runs `a` on `ioc` until it finishes (at most `limite` of real time, so a
// broken test fails instead of hanging) and returns its value. Other work
// spawned on `ioc` runs meanwhile.
template <class T>
T correr(asio::io_context& ioc, asio::awaitable<T> a,
         std::chrono::seconds limite = std::chrono::seconds(60)) {
  auto fut = asio::co_spawn(ioc, std::move(a), asio::use_future);
  ioc.restart();
  auto fin = std::chrono::steady_clock::now() + limite;
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > fin) throw std::runtime_error("la prueba no terminó a tiempo");
    ioc.run_one_for(std::chrono::milliseconds(50));
  }
  return fut.get();
}

}  // namespace fjdx::prueba
