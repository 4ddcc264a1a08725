#include "red/grupo.hpp"

#include <boost/asio/co_spawn.hpp>

#include "red/timbre.hpp"

namespace fjdx {

// Shared with every task's completion, which may run after the Grupo's owner
// has moved on. The end of the last task rings the bell.
struct Grupo::Estado {
  explicit Estado(asio::io_context& ioc) : fin(ioc) {}
  Timbre fin;
  std::size_t vivas = 0;
};

Grupo::Grupo(asio::io_context& ioc) : ioc_(ioc), e_(std::make_shared<Estado>(ioc)) {}
Grupo::~Grupo() = default;

void Grupo::lanzar(asio::awaitable<void> tarea) {
  ++e_->vivas;
  asio::co_spawn(ioc_, std::move(tarea), [e = e_](std::exception_ptr) {
    if (--e->vivas == 0) e->fin.tocar();
  });
}

asio::awaitable<void> Grupo::esperar() {
  while (e_->vivas > 0) co_await e_->fin.esperar();
}

std::size_t Grupo::vivas() const { return e_->vivas; }

}  // namespace fjdx
