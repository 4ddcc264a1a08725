#pragma once
// What the drivers tell the user: the offline status of a failed read and
// the Spanish message for a failure.
#include <string>

#include "comun/tipos.hpp"

namespace fjdx {

// The error a printer's refusal of its access code is recognised by:
// "código de acceso incorrecto".
const Error& errCodigo();

// The status that stands for a failed read.
Estado offline(std::string error);

// The Spanish message the user reads for a failure ("" for none).
std::string mensajeError(const Error& err);

}  // namespace fjdx
