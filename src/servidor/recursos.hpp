#pragma once
// The control page and its icon, embedded into the program at build time from
// pagina.html and icono.svg beside this file.
#include <string_view>

namespace fjdx {

std::string_view pagina();
std::string_view icono();

}  // namespace fjdx
