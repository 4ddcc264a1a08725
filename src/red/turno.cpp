#include "red/turno.hpp"

#include <algorithm>

namespace fjdx {

asio::awaitable<bool> Turno::tomar(Ctx ctx) {
  while (ocupado_) {
    Timbre t(ioc_);
    enCola_.push_back(&t);
    const bool oido = co_await t.esperar(ctx);
    std::erase(enCola_, &t);
    if (!oido) {
      // The turn may have been handed to this writer just now; pass it on.
      if (!ocupado_ && !enCola_.empty()) enCola_.front()->tocar();
      co_return false;
    }
  }
  ocupado_ = true;
  co_return true;
}

void Turno::soltar() {
  ocupado_ = false;
  if (!enCola_.empty()) enCola_.front()->tocar();
}

}  // namespace fjdx
