// Windows has no such service manager: the program starts at sign-in and no
// one waits for it to be ready or watches its loop.
#include "sistema/servicio.hpp"

namespace fjdx::sistema {

void avisarListo() {}
void avisarParando() {}
std::chrono::microseconds pulsoVigilante() { return std::chrono::microseconds(0); }
void avisarVivo() {}

}  // namespace fjdx::sistema
