// Notifications to systemd through libsystemd. sd_notify does nothing (and
// returns 0) when $NOTIFY_SOCKET is not set; errors of the socket are not
// ours to act on: a manager that cannot hear us restarts us by its own rules.
#include <systemd/sd-daemon.h>

#include <cstdint>

#include "sistema/servicio.hpp"

namespace fjdx::sistema {

void avisarListo() { (void)sd_notify(0, "READY=1"); }

void avisarParando() { (void)sd_notify(0, "STOPPING=1"); }

std::chrono::microseconds pulsoVigilante() {
  // Checks $WATCHDOG_PID as well: a variable inherited from a parent that
  // was itself watched is not meant for us.
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec / 2);
}

void avisarVivo() { (void)sd_notify(0, "WATCHDOG=1"); }

}  // namespace fjdx::sistema
