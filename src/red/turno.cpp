#include "red/turno.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace fjdx {

asio::awaitable<bool> Turno::tomar(const Ctx& ctx) {
  while (ocupado_) {
    asio::steady_timer t(ioc_, asio::steady_timer::time_point::max());
    enCola_.push_back(&t);
    {
      auto reg = ctx->alTerminar([&t] { t.cancel(); });
      if (!ctx->terminado()) co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::erase(enCola_, &t);
    if (ctx->terminado()) {
      // The turn may have been handed to this writer just now; pass it on.
      if (!ocupado_ && !enCola_.empty()) enCola_.front()->cancel();
      co_return false;
    }
  }
  ocupado_ = true;
  co_return true;
}

void Turno::soltar() {
  ocupado_ = false;
  if (!enCola_.empty()) enCola_.front()->cancel();
}

}  // namespace fjdx
