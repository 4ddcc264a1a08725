#pragma once
// conGuardian: a session's reader and its keeper, run together.
//
// A connected driver reads its connection on one task while a keeper task
// writes to it now and then (pings, heartbeats, status requests). The first
// to end ends both: `leer` runs until its connection fails and gives back the
// failure; `guardar` gets a child of `ctx` that ends as soon as `leer` has
// returned (or when `ctx` ends) and must return soon after that. conGuardian
// returns only after both tasks have ended, with the reader's failure, so
// nothing the keeper uses can be destroyed under it.
//
// Both functions are called once and must stay valid until conGuardian
// returns (they are owned by it). io thread only.
#include <boost/asio/awaitable.hpp>

#include <functional>

#include "comun/error.hpp"
#include "red/contexto.hpp"

namespace fjdx {

using Lector = std::function<asio::awaitable<Error>()>;
using Guardian = std::function<asio::awaitable<void>(Ctx)>;

asio::awaitable<Error> conGuardian(Ctx ctx, Lector leer, Guardian guardar);

}  // namespace fjdx
