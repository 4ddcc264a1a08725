#pragma once
// Desktop operations: the only place that knows the operating system. One
// module per system implements this header (sistema_linux.cpp,
// sistema_windows.cpp). Uses nothing beyond the standard library and the
// system's own API, so each module builds on its own system.
#include <string>
#include <string_view>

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
// Installs the program to start by itself (Linux: a systemd service that
// runs as the user who called sudo).
Error instalarServicio(int puerto);

// Creates a folder and its missing parents; the new ones are readable by the
// user only (0700). An existing folder is left as it is.
Error crearCarpeta(const std::string& ruta);
// None when the process may create files in the folder `ruta`; otherwise an
// error that names the folder and says why (missing, read-only, not ours).
Error carpetaEscribible(const std::string& ruta);
// Writes `datos` to ruta + ".tmp" (created or emptied, with permissions
// `modo`) and, only when that worked, renames it over `ruta`, so a reader
// never sees half a file.
Error escribirAtomico(const std::string& ruta, std::string_view datos, int modo);

}  // namespace fjdx::sistema
