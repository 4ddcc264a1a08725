// Notifications to systemd through libsystemd. The library is loaded only
// when a manager asked for notifications ($NOTIFY_SOCKET is set): linked
// directly, it and the five compression and crypto libraries it pulls in
// would cost every desktop run about a mebibyte of resident memory for
// messages it never sends. Errors of the socket are not ours to act on: a
// manager that cannot hear us restarts us by its own rules.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>

#include "sistema/servicio.hpp"

namespace fjdx::sistema {
namespace {

struct Libsystemd {
  int (*notify)(int, const char*) = nullptr;
  int (*watchdog)(int, std::uint64_t*) = nullptr;
};

// Loaded once, on first use, from whichever thread gets there first. The
// handle is kept for the life of the process.
const Libsystemd& libsystemd() {
  static const Libsystemd l = [] {
    Libsystemd r;
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return r;
    void* h = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return r;
    r.notify = reinterpret_cast<int (*)(int, const char*)>(dlsym(h, "sd_notify"));
    r.watchdog = reinterpret_cast<int (*)(int, std::uint64_t*)>(dlsym(h, "sd_watchdog_enabled"));
    return r;
  }();
  return l;
}

void avisar(const char* que) {
  if (auto f = libsystemd().notify) (void)f(0, que);
}

}  // namespace

void avisarListo() { avisar("READY=1"); }

void avisarParando() { avisar("STOPPING=1"); }

std::chrono::microseconds pulsoVigilante() {
  // sd_watchdog_enabled checks $WATCHDOG_PID as well: a variable inherited
  // from a parent that was itself watched is not meant for us.
  auto f = libsystemd().watchdog;
  std::uint64_t usec = 0;
  if (f == nullptr || f(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec / 2);
}

void avisarVivo() { avisar("WATCHDOG=1"); }

}  // namespace fjdx::sistema
