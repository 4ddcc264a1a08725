#include "red/grupo.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fjdx {

// The end of the last task is signalled through a timer that never fires by
// itself: cancelling it wakes the waiter. Shared with every task's
// completion, which may run after the Grupo's owner has moved on.
struct Grupo::Estado {
  explicit Estado(asio::io_context& ioc) : aviso(ioc, asio::steady_timer::time_point::max()) {}
  asio::steady_timer aviso;
  std::size_t vivas = 0;
};

Grupo::Grupo(asio::io_context& ioc) : ioc_(ioc), e_(std::make_shared<Estado>(ioc)) {}
Grupo::~Grupo() = default;

void Grupo::lanzar(asio::awaitable<void> tarea) {
  ++e_->vivas;
  asio::co_spawn(ioc_, std::move(tarea), [e = e_](std::exception_ptr) {
    if (--e->vivas == 0) e->aviso.cancel();
  });
}

asio::awaitable<void> Grupo::esperar() {
  while (e_->vivas > 0) co_await e_->aviso.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::size_t Grupo::vivas() const { return e_->vivas; }

}  // namespace fjdx
