#pragma once
// The texts the desktop operations write or pass on, as pure functions so
// they can be checked without the system they are meant for:
//  - the XDG autostart entry (Linux start at sign-in),
//  - the systemd unit of the installed service and its drop-in,
//  - one argument quoted for a Windows command line.
// Each quoting function turns any text, blanks, quotes and backslashes
// included, into exactly one argument for its reader. No state; safe from
// any thread.
#include <string>
#include <string_view>

namespace fjdx::sistema {

// Name of the autostart entry file, and of the systemd template unit whose
// instance name is the account the service runs as
// ("forjadex-conector@ana.service").
inline constexpr std::string_view kEntradaArranque = "forjadex-conector.desktop";
inline constexpr std::string_view kUnidadServicio = "forjadex-conector@.service";

// One argument of a desktop entry's Exec key, in double quotes, with the
// quoting rule of the desktop-entry format and its string escapes applied
// (so "%" becomes "%%" and a backslash ends up as four).
std::string citarExec(std::string_view arg);

// The autostart entry that starts `programa` (an absolute path) hidden at
// sign-in.
std::string entradaArranque(std::string_view programa);

// One word of a systemd unit line, in double quotes with C escapes, and with
// "%" doubled so systemd does not read it as a specifier. With `expandir`
// (command lines), "$" is doubled too so it is not read as a variable.
std::string citarSystemd(std::string_view palabra, bool expandir);

// The systemd template unit that runs `programa` (an absolute path) as a
// service on the control port `puerto`. The instance name is the account:
// the service runs as that user, with the home systemd gives it, and may
// write only its configuration folder, /home/<user>/.config/Forjadex-Conector
// (a folder elsewhere is allowed by a drop-in, dropInCarpeta). The unit
// makes that folder itself, with the user's rights, before each start. It
// is of Type=notify with a watchdog (sistema/servicio.hpp says what the
// program sends). The Debian package ships this very text for
// /usr/bin/conector; --instalar-servicio writes it for its own path.
std::string unidadServicio(std::string_view programa, int puerto);

// The instance of the template unit for one account, with the account's name
// escaped the way systemd-escape does it ("taller-3d" becomes
// "forjadex-conector@taller\x2d3d.service"), so that "%I" gives the name
// back.
std::string instanciaServicio(std::string_view usuario);

// A drop-in for one instance that makes `carpeta` (the configuration folder
// of an account whose home is not under /home) writable for the service.
std::string dropInCarpeta(std::string_view carpeta);

// One argument for a Windows command line, quoted only when needed, by the
// rules the C runtime (CommandLineToArgvW) reads it back with.
std::string citarWindows(std::string_view arg);

}  // namespace fjdx::sistema
