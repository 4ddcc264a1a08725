#pragma once
// espera: wait a duration unless the context ends first.
// Returns true when the whole duration passed, false when the context ended
// (at once, without waiting, when it had already ended). The timer is
// released on both ways out. Every loop in the program waits through this, so
// cancelling a task's context ends its wait at once.
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "red/contexto.hpp"

namespace fjdx {

asio::awaitable<bool> espera(Ctx ctx, std::chrono::steady_clock::duration d);

}  // namespace fjdx
