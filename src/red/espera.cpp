#include "red/espera.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fjdx {

asio::awaitable<bool> espera(Ctx ctx, std::chrono::steady_clock::duration d) {
  asio::steady_timer t(ctx->ioc(), d);
  auto reg = ctx->alTerminar([&t] { t.cancel(); });
  if (ctx->terminado()) co_return false;
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec && !ctx->terminado();
}

}  // namespace fjdx
