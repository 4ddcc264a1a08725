#include "red/timbre.hpp"

#include <boost/asio/experimental/basic_channel.hpp>
#include <boost/asio/experimental/channel_traits.hpp>

#include <list>

#include "red/bajo.hpp"

namespace fjdx {

namespace {

// Asio's own channel traits, but with a list where the channel keeps
// messages that differ from the one before: a bell only holds rings, all
// alike, which the channel counts without that container, so it stays
// empty. Asio's default there, a std::deque, takes a block of 512 bytes and
// its map when it is made; a list takes nothing until it holds something,
// and a program with hundreds of bells alive keeps those bytes.
template <class... Firmas>
struct RasgosTimbre : asio::experimental::channel_traits<Firmas...> {
  template <class... Otras>
  struct rebind {
    using other = RasgosTimbre<Otras...>;
  };
  template <class Elemento>
  struct container {
    using type = std::list<Elemento>;
  };
};

}  // namespace

// A channel that holds at most one message: a ring sent while one is
// already waiting to be heard is dropped. Closing it is terminar().
struct Timbre::Canal {
  explicit Canal(asio::io_context& ioc) : ioc(ioc), canal(ioc.get_executor(), 1) {}
  asio::io_context& ioc;
  asio::experimental::basic_channel<asio::any_io_executor, RasgosTimbre<>, void(boost::system::error_code)> canal;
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
