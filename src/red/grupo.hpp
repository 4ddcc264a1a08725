#pragma once
// Grupo: a set of tasks started together and waited for together.
//
// lanzar() starts a coroutine on the io_context at once; esperar() returns
// when every task started so far has ended. Whatever the tasks use must stay
// alive until esperar() has returned, so a Grupo's owner always waits for it
// before leaving (the tasks themselves end early when their contexts end).
// A task must not throw; if one does, the exception ends only that task.
//
// io thread only.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>

namespace fjdx {

namespace asio = boost::asio;

class Grupo {
 public:
  explicit Grupo(asio::io_context& ioc);
  ~Grupo();
  Grupo(const Grupo&) = delete;
  Grupo& operator=(const Grupo&) = delete;

  void lanzar(asio::awaitable<void> tarea);
  asio::awaitable<void> esperar();
  std::size_t vivas() const;

 private:
  struct Estado;
  asio::io_context& ioc_;
  std::shared_ptr<Estado> e_;
};

}  // namespace fjdx
