#pragma once
// What the program tells the service manager that started it: that it is
// ready (its control port listens), that it is stopping, and that its event
// loop still turns. On Linux the manager is systemd, reached through
// libsystemd's notification socket ($NOTIFY_SOCKET); a run that no manager
// asked for these messages (a desktop run, a unit of Type=simple, Windows)
// sends nothing, and each call then costs a look at the environment.
// Safe from any thread.
#include <chrono>

namespace fjdx::sistema {

// READY=1: the program serves; a unit of Type=notify counts as started from
// here on.
void avisarListo();

// STOPPING=1: the program has begun to stop.
void avisarParando();

// Half the watchdog interval the manager asked for (WatchdogSec=), or zero
// when it asked for none. A ping at this pace leaves a whole interval of
// slack before the manager kills a program that stopped answering.
std::chrono::microseconds pulsoVigilante();

// WATCHDOG=1: a sign of life. Sent from the event loop, so that a loop that
// hangs stops sending it.
void avisarVivo();

}  // namespace fjdx::sistema
