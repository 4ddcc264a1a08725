#pragma once
// Desktop operations: the only place that knows the operating system. One
// module per system implements this header (sistema_linux.cpp,
// sistema_windows.cpp). Uses nothing beyond the standard library and the
// system's own API, so each module builds on its own system.
#include <string>

#include "comun/error.hpp"

namespace fjdx::sistema {

// "linux" or "windows".
const char* nombre();
// The user's configuration folder (Linux: $XDG_CONFIG_HOME, else
// ~/.config; Windows: the roaming application-data folder), or "" when it
// cannot be determined.
std::string carpetaConfig();
// The user's home folder, or "".
std::string carpetaPersonal();
// Full path of the running program file, or an error.
Res<std::string> rutaPrograma();
// Opens an address in the default browser; returns at once, failures ignored.
void abrirNavegador(const std::string& url);
// Registers (on) or removes (off) the start at sign-in. Removing an entry
// that does not exist is no error.
Error ponerArranque(bool on);
// Installs the program to start by itself (Linux: a systemd service).
Error instalarServicio(int puerto);

}  // namespace fjdx::sistema
