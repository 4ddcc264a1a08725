#include "red/guardian.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fjdx {

asio::awaitable<Error> conGuardian(Ctx ctx, Lector leer, Guardian guardar) {
  Ctx hijo = Contexto::hijo(ctx);
  // The keeper's end is signalled through a timer that never fires by
  // itself: its completion cancels it. Shared, since the completion runs
  // after the keeper's frame is gone.
  struct Fin {
    explicit Fin(asio::io_context& ioc) : aviso(ioc, asio::steady_timer::time_point::max()) {}
    asio::steady_timer aviso;
    bool hecho = false;
  };
  auto fin = std::make_shared<Fin>(ctx->ioc());
  asio::co_spawn(ctx->ioc(), guardar(hijo), [fin](std::exception_ptr) {
    fin->hecho = true;
    fin->aviso.cancel();
  });
  Error err = co_await leer();
  hijo->cancelar();
  while (!fin->hecho) co_await fin->aviso.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return err;
}

}  // namespace fjdx
