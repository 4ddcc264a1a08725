#include "red/guardian.hpp"

#include <boost/asio/co_spawn.hpp>

#include "red/timbre.hpp"

namespace fjdx {

asio::awaitable<Error> conGuardian(Ctx ctx, Lector leer, Guardian guardar) {
  Ctx hijo = Contexto::hijo(ctx);
  // The keeper's end, told by its completion. Shared, since the completion
  // runs after the keeper's frame is gone.
  auto fin = std::make_shared<Timbre>(ctx->ioc());
  asio::co_spawn(ctx->ioc(), guardar(hijo), [fin](std::exception_ptr) { fin->terminar(); });
  Error err = co_await leer();
  hijo->cancelar();
  co_await fin->esperar();
  co_return err;
}

}  // namespace fjdx
