#include "red/timbre.hpp"

#include <boost/asio/experimental/channel.hpp>

#include "red/bajo.hpp"

namespace fjdx {

// A channel that holds at most one message: a ring sent while one is
// already waiting to be heard is dropped. Closing it is terminar().
struct Timbre::Canal {
  explicit Canal(asio::io_context& ioc) : ioc(ioc), canal(ioc.get_executor(), 1) {}
  asio::io_context& ioc;
  asio::experimental::channel<void(boost::system::error_code)> canal;
};

Timbre::Timbre(asio::io_context& ioc) : c_(std::make_unique<Canal>(ioc)) {}
Timbre::~Timbre() = default;

void Timbre::tocar() { c_->canal.try_send(boost::system::error_code()); }

void Timbre::terminar() { c_->canal.close(); }

// Under a context of its own that never ends: the channel's receive is then
// made once, for the wait under a context.
asio::awaitable<void> Timbre::esperar() { co_await esperar(Contexto::raiz(c_->ioc)); }

asio::awaitable<bool> Timbre::esperar(Ctx ctx) {
  auto [fin, ec] = co_await c_->canal.async_receive(bajo(ctx));
  co_return !fin;
}

}  // namespace fjdx
