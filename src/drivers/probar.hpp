#pragma once
// The connection test of the control page.
#include <boost/asio/awaitable.hpp>

#include "drivers/driver.hpp"

namespace fjdx {

// Runs a driver for at most `limite` and returns the first status that is
// not offline; else the last offline status with its message as error, or
// the "no ha contestado" error.
struct Prueba {
  Estado estado;
  Error err;
};
asio::awaitable<Prueba> probar(Ctx ctx, ImpCfg c, Duracion limite = 15s);

}  // namespace fjdx
