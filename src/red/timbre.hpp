#pragma once
// Timbre: the one wake-up signal between tasks of one io_context.
//
// tocar() wakes the task waiting on the bell, or, when none is waiting, the
// next one to wait: a ring is never lost, and rings nobody has heard yet
// count as one. A waiter woken by a ring checks what it waits for and waits
// again when that is not there yet, so a stale ring costs one look and
// nothing more. terminar() is for an event that happens once (a read is
// over, the last task has ended): from then on every wait, the ones in
// progress and all later ones, returns at once.
//
// Tasks that wait on one bell are woken one ring each, in the order they
// began to wait; a task that needs a turn of its own keeps a bell of its own.
//
// io thread only: every task that rings or waits runs on the io_context the
// bell was made with. Destroying a bell while a task waits on it is not
// allowed.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>

#include "red/contexto.hpp"

namespace fjdx {

class Timbre {
 public:
  explicit Timbre(asio::io_context& ioc);
  ~Timbre();
  Timbre(const Timbre&) = delete;
  Timbre& operator=(const Timbre&) = delete;

  void tocar();
  void terminar();

  // Until a ring (or terminar()).
  asio::awaitable<void> esperar();
  // Until a ring, or until ctx ends: true when rung and ctx still lives.
  asio::awaitable<bool> esperar(Ctx ctx);

 private:
  struct Canal;
  std::unique_ptr<Canal> c_;
};

}  // namespace fjdx
