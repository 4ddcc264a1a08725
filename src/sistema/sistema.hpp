#pragma once
// Desktop operations: the only place that knows the operating system. One
// module per system implements this header (sistema_linux.cpp,
// sistema_windows.cpp). Uses nothing beyond the standard library and the
// system's own API, so each module builds on its own system.
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/error.hpp"

namespace fjdx::sistema {

// "linux" or "windows".
const char* nombre();
// The user's configuration folder (Linux: $XDG_CONFIG_HOME, else
// ~/.config; Windows: the roaming application-data folder), or "" when it
// cannot be determined.
std::string carpetaConfig();
// The separator of folders in the paths this system shows: '/' or '\\'.
char separador();
// Tells the user at the desktop something they must know at start, where
// standard error reaches nobody (Windows: a windowed program started from
// the desktop gets a message box, which does not hold the program up).
// Linux: nothing more; the line on standard error is the message.
void avisarUsuario(const std::string& texto);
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

// Process-wide settings made once, first thing in main: a closed standard
// output must not end the program (Linux: SIGPIPE ignored), and large
// buffers are given back to the system when freed (glibc).
void prepararProceso();
// Whether the TLS library may read the machine's settings file (Linux:
// yes, the system's own under /etc/ssl; Windows: no, its compiled-in path
// would be a folder that any user can create).
bool ajustesTLSDelSistema();
// The system's trusted root certificates, each in DER form, for a TLS
// library that does not read the system's store by itself (Windows: the
// ROOT store). Empty on Linux, where the library reads the system's bundle.
std::vector<std::string> raicesDelSistema();
// Calls `parar` once when the session asks the program to stop: the console
// closed (Ctrl+C, the window's close box), the user signs out or the
// computer shuts down. `parar` runs on a thread of the system's; the
// process is ended by it (or by the system soon after it returns).
// On Linux those come as signals, which wait on descriptorDeParada(), and
// nothing is set here.
void alPedirParada(std::function<void()> parar);
// Where a stop request comes as a signal (Linux: SIGTERM from the service
// manager or a shutdown, SIGINT from a terminal), the signals are blocked
// and kept for a descriptor instead, which becomes readable once one has
// come: the event loop waits for it like any other, and no handler runs
// in the middle of the program's work. Call it once, before any other
// thread starts, since threads take the blocked set from the one that
// starts them; programs started later get the default set back. -1 where
// stops come otherwise (Windows: alPedirParada) or the descriptor could not
// be made; the signals then keep their default action.
int descriptorDeParada();
// What the pending stop on `fd` was, as the log tells it ("Señal 15
// recibida"); read once the descriptor is readable.
std::string leerParada(int fd);

// Fills `b` with `n` bytes of the system's cryptographic random source.
// False when the source failed (never on a working system).
bool bytesAleatorios(unsigned char* b, std::size_t n);

// The IPv4 address of every network interface that is up and is not the
// loopback, in the system's order.
std::vector<std::array<std::uint8_t, 4>> direccionesIPv4();

// Upper case of one code point by Unicode's simple mapping (Linux: the
// C.UTF-8 locale built into glibc; Windows: the invariant locale), or
// nullopt when the system has no such table.
std::optional<char32_t> mayusculaUnicode(char32_t cp);

// Calendar time of `t` in UTC and in the local time zone.
std::tm horaUTC(std::time_t t);
std::tm horaLocal(std::time_t t);

// A listening TCP socket (its native handle) is made to keep its port to
// itself while it listens, and still take the port back at once from the
// connections of an earlier run (Linux: SO_REUSEADDR; Windows:
// SO_EXCLUSIVEADDRUSE, since there SO_REUSEADDR lets a second listener in).
Error puertoPropio(std::uintptr_t socket);

// A file open for appending, for the process log; never inherited by the
// programs this one starts.
class Anexo {
 public:
  Anexo() = default;
  Anexo(const Anexo&) = delete;
  Anexo& operator=(const Anexo&) = delete;
  ~Anexo() { cerrar(); }
  // Opens `ruta` for appending, creating it (user-only permissions) when
  // missing; a file bigger than `tope` bytes is emptied first.
  bool abrir(const std::string& ruta, std::uint64_t tope);
  // Writes all of `datos`; a full disk loses them, nothing more.
  void escribir(std::string_view datos);
  void cerrar();
  bool abierto() const { return h_ != kNinguno; }

 private:
  static constexpr std::intptr_t kNinguno = -1;
  std::intptr_t h_ = kNinguno;
};

}  // namespace fjdx::sistema
