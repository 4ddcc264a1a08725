#pragma once
// Turno: writers of one connection take turns, one write in flight at a
// time, in the order they asked. A writer whose context ends while it waits
// gives up its place (and passes on a turn it was handed meanwhile).
//
// io thread only: every coroutine that takes or gives the turn runs there.
#include <boost/asio/awaitable.hpp>

#include <deque>

#include "red/contexto.hpp"
#include "red/timbre.hpp"

namespace fjdx {

class Turno {
 public:
  explicit Turno(asio::io_context& ioc) : ioc_(ioc) {}

  // True once the turn is this writer's; false when ctx ended first.
  asio::awaitable<bool> tomar(Ctx ctx);
  void soltar();

 private:
  asio::io_context& ioc_;
  bool ocupado_ = false;
  std::deque<Timbre*> enCola_;  // each waiter's own bell, first come first
};

}  // namespace fjdx
