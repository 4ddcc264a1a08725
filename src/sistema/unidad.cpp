#include "sistema/unidad.hpp"

#include <cstdio>

namespace fjdx::sistema {

namespace {

// A byte as "\xNN", for control characters systemd would otherwise misread.
std::string hexC(unsigned char c) {
  char b[5];
  std::snprintf(b, sizeof b, "\\x%02x", c);
  return b;
}

}  // namespace

std::string citarExec(std::string_view arg) {
  // Two layers, read back in the opposite order: the key file's string
  // escapes (\\, \n, \t, \r) come off first, then the Exec quoting, where a
  // backslash escapes ", `, $ and itself inside double quotes. "%" introduces
  // a field code everywhere, so a literal one is written "%%".
  std::string citado = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') citado += '\\';
    if (c == '%') citado += '%';
    citado += c;
  }
  citado += '"';

  std::string linea;
  for (char c : citado) {
    switch (c) {
      case '\\': linea += "\\\\"; break;
      case '\n': linea += "\\n"; break;
      case '\t': linea += "\\t"; break;
      case '\r': linea += "\\r"; break;
      default: linea += c;
    }
  }
  return linea;
}

std::string entradaArranque(std::string_view programa) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Conector Forjadex\n"
         "Exec=" + citarExec(programa) + " --oculto\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string citarSystemd(std::string_view palabra, bool expandir) {
  std::string s = "\"";
  for (char c : palabra) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      s += '\\';
      s += c;
    } else if (c == '%') {
      s += "%%";
    } else if (c == '$' && expandir) {
      s += "$$";
    } else if (c == '\n') {
      s += "\\n";
    } else if (c == '\t') {
      s += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      s += hexC(u);
    } else {
      s += c;
    }
  }
  s += '"';
  return s;
}

std::string unidadServicio(const DatosServicio& d) {
  std::string usuario;  // a plain value: only specifiers need care
  for (char c : d.usuario) usuario += (c == '%') ? std::string("%%") : std::string(1, c);
  return "[Unit]\n"
         "Description=Conector Forjadex\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "User=" + usuario + "\n"
         // The configuration lives in that user's folder, found through HOME.
         "Environment=" + citarSystemd("HOME=" + d.home, false) + "\n"
         // Keeps the service from also registering a start at sign-in.
         "Environment=FJDX_SERVICIO=1\n"
         "ExecStart=" + citarSystemd(d.programa, true) + " --oculto --puerto=" +
         std::to_string(d.puerto) + "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string citarWindows(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  // Backslashes are literal unless they come before a quote: then each one
  // is doubled and the quote escaped. Those before the closing quote are
  // doubled too.
  std::string s = "\"";
  std::size_t barras = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++barras;
      continue;
    }
    if (c == '"') {
      s.append(barras * 2 + 1, '\\');
    } else {
      s.append(barras, '\\');
    }
    barras = 0;
    s += c;
  }
  s.append(barras * 2, '\\');
  s += '"';
  return s;
}

}  // namespace fjdx::sistema
