#pragma once
// The command line: five options read the way Go's flag package reads them.
//  - "-x" and "--x" are the same; "-x=v" gives a value; a non-boolean option
//    also takes the next argument as its value ("-puerto 8080").
//  - A boolean given bare means true; with "=" it takes 1, 0, t, f, T, F,
//    true, false, TRUE, FALSE, True or False.
//  - "--" ends the options, and so does the first argument that is not an
//    option ("-" alone included); what follows is ignored.
//  - An option given twice keeps the last value.
// analizarOpciones is pure: it returns what main should do, and the text for
// standard error when that is to stop (help, or an error line and the list).
#include <span>
#include <string>
#include <string_view>

namespace fjdx {

struct Opciones {
  bool oculto = false;
  bool red = false;
  int puerto = 7731;
  bool instalarServicio = false;
  bool version = false;
};

struct AnalisisOpciones {
  enum class Fin {
    seguir,  // run with `opciones`
    ayuda,   // "-h" / "-help": print `texto`, exit status 0
    error,   // print `texto` (error line and option list), exit status 2
  };
  Fin fin = Fin::seguir;
  Opciones opciones;
  std::string texto;
};

// `args` are the arguments after the program name; `programa` names the
// program in the listing's first line.
AnalisisOpciones analizarOpciones(std::span<const std::string> args, std::string_view programa);

// The option listing with help texts and defaults, in the registration order.
std::string listadoOpciones(std::string_view programa);

}  // namespace fjdx
