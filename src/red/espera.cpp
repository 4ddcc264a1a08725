/*
 * Races a local timer against the context's end; a set `fin` or a timer error gives false.
 */
#include "red/espera.hpp"

#include <boost/asio/steady_timer.hpp>

#include "red/bajo.hpp"

namespace fjdx {

asio::awaitable<bool> espera(Ctx ctx, std::chrono::steady_clock::duration d) {
  asio::steady_timer t(ctx->ioc(), d);
  auto [fin, ec] = co_await t.async_wait(bajo(ctx));
  co_return !fin && !ec;
}

}  // namespace fjdx
