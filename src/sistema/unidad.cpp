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

std::string unidadServicio(std::string_view programa, int puerto) {
  return "[Unit]\n"
         "Description=Conector Forjadex (usuario %I)\n"
         "Documentation=man:conector(1)\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         // A start that fails (for example, a configuration folder it cannot
         // write) is retried, but five failures within two minutes stop the
         // retries: the unit then stays failed with the program's message
         // in the journal.
         "StartLimitIntervalSec=120\n"
         "StartLimitBurst=5\n"
         "\n"
         "[Service]\n"
         // Started once the control port listens (READY=1); a loop that
         // stops pinging for WatchdogSec is killed and restarted. Only the
         // program itself may say so, not a tool it starts.
         "Type=notify\n"
         "NotifyAccess=main\n"
         "WatchdogSec=30\n"
         // systemd sets HOME (and so the configuration folder) from this
         // account; "%h" would name root's home in a system unit.
         "User=%I\n"
         // Keeps the service from also registering a start at sign-in, and
         // makes a configuration folder it cannot write a reason to stop.
         "Environment=FJDX_SERVICIO=1\n"
         // The configuration folder, made by the user's own rights (so a
         // link in their home leads nowhere they could not go) in the home
         // their account names, before the sandbox below makes homes
         // read-only. "+" runs it outside the sandbox; "-" lets a failure
         // through to the program, which says what is wrong.
         "ExecStartPre=-+/bin/sh -c 'h=$$(getent passwd \"$$1\" | cut -d: -f6) && [ -n \"$$h\" ] && "
         "exec setpriv --reuid=\"$$1\" --regid=\"$$(id -g \"$$1\")\" --init-groups "
         "mkdir -p -m 700 \"$$h/.config/Forjadex-Conector\"' sh %I\n"
         "ExecStart=" + citarSystemd(programa, true) + " --oculto --puerto=" +
         std::to_string(puerto) + "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "UMask=0077\n"
         // Read-only everywhere but the configuration folder. The "-" lets a
         // missing folder through to the program, which says what is wrong.
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n"
         "ProtectHome=read-only\n"
         "ReadWritePaths=-/home/%I/.config/Forjadex-Conector\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "PrivateUsers=yes\n"
         "PrivateMounts=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         // Not RemoveIPC=: the account is often a person's own, and the
         // shared memory of their desktop session is not ours to remove.
         "KeyringMode=private\n"
         // An ordinary user's program: no privilege to keep or gain.
         "CapabilityBoundingSet=\n"
         "AmbientCapabilities=\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallFilter=~@privileged @resources\n"
         "SystemCallErrorNumber=EPERM\n"
         // Printers and the site (IPv4, IPv6, the search's broadcasts and
         // multicast included), the interface list (netlink) and local
         // sockets.
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK AF_UNIX\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string instanciaServicio(std::string_view usuario) {
  std::string esc;
  for (std::size_t i = 0; i < usuario.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(usuario[i]);
    bool normal = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == ':' || (c == '.' && i > 0);
    if (c == '/') esc += '-';
    else if (normal) esc += static_cast<char>(c);
    else esc += hexC(c);
  }
  std::string nombre(kUnidadServicio);
  return nombre.insert(nombre.find('@') + 1, esc);
}

std::string dropInCarpeta(std::string_view carpeta) {
  return "[Service]\n"
         "ReadWritePaths=" + citarSystemd(carpeta, false) + "\n";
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
