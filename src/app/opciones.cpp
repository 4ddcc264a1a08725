/*
 * Turns command-line arguments into an options record, with one table driving both the parser and
 * the help text so the two cannot drift apart. The parser walks the arguments from left to right,
 * looks each name up in the table and writes the converted value through the row's member pointer.
 * Text conversion reports failure by an empty result, which the parser turns into an error line
 * followed by the full listing. Nothing is printed here: help and errors travel back in the
 * result.
 */
#include "app/opciones.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "comun/texto.hpp"

namespace fjdx {

namespace {

// Exactly one of the two member pointers must be set: the parser takes a null `booleano` to mean
// an integer option and then uses `entero` unchecked.
struct Definicion {
  std::string_view nombre;
  std::string_view ayuda;
  bool Opciones::*booleano;  // set for boolean options
  int Opciones::*entero;     // set for integer options
};

constexpr std::array<Definicion, 5> kOpciones{{
    {"oculto", "no abrir el navegador al arrancar", &Opciones::oculto, nullptr},
    {"red", "permitir manejarlo desde otros equipos de la red (Raspberry Pi, NAS…)", &Opciones::red,
     nullptr},
    {"puerto", "puerto de la página de control", nullptr, &Opciones::puerto},
    {"instalar-servicio",
     "Linux/Raspberry: instalarlo como servicio que arranca solo (ejecutar con sudo)",
     &Opciones::instalarServicio, nullptr},
    {"version", "mostrar la versión", &Opciones::version, nullptr},
}};

const Definicion* buscar(std::string_view nombre) {
  for (const auto& d : kOpciones)
    if (d.nombre == nombre) return &d;
  return nullptr;
}

// The boolean spellings strconv.ParseBool accepts.
std::optional<bool> leerBooleano(std::string_view v) {
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == s) return true;
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == s) return false;
  return std::nullopt;
}

// Whether the underscores of a number stand only between digits or between
// a base prefix and a digit (strconv's rule).
bool guionesBajosBien(std::string_view s) {
  // The prefix counts as a digit, so "0x_1F" passes, while "_1", "1__0" and "1_" fail.
  char visto = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') i = 2, visto = '0', hex = p == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      visto = '0';
    } else if (c == '_') {
      if (visto != '0') return false;
      visto = '_';
    } else {
      if (visto == '_') return false;
      visto = '!';
    }
  }
  return visto != '_';
}

// An int the way strconv.ParseInt(v, 0, ...) reads it: optional sign, the
// base prefixes 0x, 0o, 0b and a leading 0 for octal, "_" between digits.
// Empty result with the reason on failure.
struct Entero {
  std::optional<int> valor;
  std::string_view motivo;
};

Entero leerEntero(std::string_view v) {
  const Entero sintaxis{std::nullopt, "no es un número entero"};
  const Entero rango{std::nullopt, "fuera de rango"};
  std::string_view s = v;
  bool negativo = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negativo = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return sintaxis;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs a digit after it: "0x" alone falls through to octal, where the "x" is
    // rejected.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b') base = 2;
    else if (p == 'o') base = 8;
    else if (p == 'x') base = 16;
    // A lone "0" leaves nothing to read and yields 0; "010" gives 8, and "08" fails because 8 is
    // no octal digit.
    s.remove_prefix(base == 10 ? 1 : 2);
    if (base == 10) base = 8;
  }
  // The magnitude is read unsigned, and the negative side reaches one further: 2147483648 is
  // accepted only after a minus sign.
  const std::uint64_t limite =
      static_cast<std::uint64_t>(std::numeric_limits<int>::max()) + (negativo ? 1 : 0);
  std::uint64_t n = 0;
  bool guiones = false;
  for (char c : s) {
    if (c == '_') {
      guiones = true;
      continue;
    }
    char l = static_cast<char>(c | 0x20);
    // Letters of either case count from 10, and other characters get 99, above every base, so one
    // comparison rejects both.
    unsigned d = (c >= '0' && c <= '9') ? unsigned(c - '0')
                 : (l >= 'a' && l <= 'z') ? unsigned(l - 'a' + 10)
                                          : 99;
    if (d >= base) return sintaxis;
    n = n * base + d;
    // Checking after each digit keeps `n` small enough that the next multiplication cannot
    // overflow 64 bits.
    if (n > limite) return rango;
  }
  if (guiones && !guionesBajosBien(v)) return sintaxis;
  // Negating in 64 bits lets -2147483648 through without overflowing int.
  return {negativo ? static_cast<int>(-static_cast<std::int64_t>(n)) : static_cast<int>(n), {}};
}

}  // namespace

std::string listadoOpciones(std::string_view programa) {
  std::string s = "Uso de " + std::string(programa) + ":\n";
  // A fresh record supplies the defaults shown, so the help follows the initial values of the
  // fields.
  Opciones defecto;
  for (const auto& d : kOpciones) {
    s += "  -" + std::string(d.nombre);
    if (d.entero) s += " int";
    s += "\n    \t" + std::string(d.ayuda);
    if (d.entero) s += " (por defecto " + std::to_string(defecto.*d.entero) + ")";
    s += "\n";
  }
  return s;
}

AnalisisOpciones analizarOpciones(std::span<const std::string> args, std::string_view programa) {
  AnalisisOpciones r;
  auto error = [&](std::string linea) {
    r.fin = AnalisisOpciones::Fin::error;
    r.texto = linea + "\n" + listadoOpciones(programa);
    return r;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // `args` must not include the program name, which would end parsing at once. A lone "-" also
    // stops it.
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options
    std::size_t guiones = (a[1] == '-') ? 2 : 1;
    if (guiones == 2 && a.size() == 2) break;  // "--"
    std::string_view nombre = a.substr(guiones);
    if (nombre.empty() || nombre[0] == '-' || nombre[0] == '=')
      return error("sintaxis de opción incorrecta: " + std::string(a));

    // "-puerto=" holds an empty value, distinct from no value, and fails as a number instead of
    // taking the next argument.
    std::optional<std::string_view> valor;
    if (auto igual = nombre.find('='); igual != std::string_view::npos) {
      valor = nombre.substr(igual + 1);
      nombre = nombre.substr(0, igual);
    }

    const Definicion* d = buscar(nombre);
    if (!d) {
      // Reached only after the table lookup fails, so a table row named "h" or "help" would take
      // precedence.
      if (nombre == "h" || nombre == "help") {
        r.fin = AnalisisOpciones::Fin::ayuda;
        r.texto = listadoOpciones(programa);
        return r;
      }
      return error("opción desconocida: -" + std::string(nombre));
    }

    if (d->booleano) {
      // A boolean never consumes the next argument: in "-red false", `red` becomes true and
      // "false" ends the options.
      bool v = true;
      if (valor) {
        auto b = leerBooleano(*valor);
        if (!b)
          return error("valor no válido " + cita(*valor) + " para la opción -" +
                       std::string(nombre) + ": se esperaba true o false");
        v = *b;
      }
      r.opciones.*d->booleano = v;
      continue;
    }

    if (!valor) {
      if (i + 1 >= args.size()) return error("falta el valor de la opción -" + std::string(nombre));
      // The next argument is taken even if it starts with a dash, so "-puerto -5" reads -5. No
      // port range is checked here.
      valor = args[++i];
    }
    Entero n = leerEntero(*valor);
    if (!n.valor)
      return error("valor no válido " + cita(*valor) + " para la opción -" + std::string(nombre) +
                   ": " + std::string(n.motivo));
    // A repeated option overwrites the earlier value, so the last one wins.
    r.opciones.*d->entero = *n.valor;
  }
  return r;
}

}  // namespace fjdx
