#pragma once
// The texts the desktop operations write or pass on, as pure functions so
// they can be checked without the system they are meant for:
//  - the XDG autostart entry (Linux start at sign-in),
//  - the systemd unit of the installed service,
//  - one argument quoted for a Windows command line.
// Each quoting function turns any text, blanks, quotes and backslashes
// included, into exactly one argument for its reader. No state; safe from
// any thread.
#include <string>
#include <string_view>

namespace fjdx::sistema {

// Name of the autostart entry file and of the systemd unit.
inline constexpr std::string_view kEntradaArranque = "forjadex-conector.desktop";
inline constexpr std::string_view kUnidadServicio = "forjadex-conector.service";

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

struct DatosServicio {
  std::string programa;  // absolute path of the program file
  std::string usuario;   // the account the service runs as
  std::string home;      // that account's home folder
  int puerto = 7731;
};
// The systemd unit that runs the program as a service.
std::string unidadServicio(const DatosServicio& d);

// One argument for a Windows command line, quoted only when needed, by the
// rules the C runtime (CommandLineToArgvW) reads it back with.
std::string citarWindows(std::string_view arg);

}  // namespace fjdx::sistema
