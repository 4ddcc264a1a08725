#pragma once
// The process log: each message becomes one line "YYYY/MM/DD HH:MM:SS msg",
// written once to the log file (when one was opened) and once to standard
// output; without a file, to standard error. Safe from any thread.
#include <string>
#include <string_view>

namespace fjdx {

// Opens (creating, 0600, append) the log file; a file larger than 2 MiB is
// emptied first (one of exactly 2 MiB is kept). Returns false when it could
// not be opened: the log then stays on standard error.
bool abrirRegistro(const std::string& ruta);
void registrar(std::string_view mensaje);

}  // namespace fjdx

namespace fjdx {

// Ends the process with the given status after flushing the process log and
// standard output. Does not run static destructors (other tasks may still be
// running on other threads).
[[noreturn]] void salir(int estado);

}  // namespace fjdx
