// The family table and the driver factory. A new family is its driver's two
// files, whose .cpp defines its row, and one line below.
#include "comun/texto.hpp"
#include "drivers/bambu.hpp"
#include "drivers/creality.hpp"
#include "drivers/elegoo.hpp"
#include "drivers/familia.hpp"
#include "drivers/flashforge.hpp"
#include "drivers/klipper.hpp"
#include "drivers/octoprint.hpp"
#include "drivers/prusalink.hpp"

namespace fjdx {

namespace {

// In the order the user is offered the families.
constinit const Familia* const kFamilias[] = {
    &bambu::familia, &prusalink::familia, &klipper::familia, &creality::familia,
    &elegoo::familia, &flashforge::familia, &octoprint::familia,
};

}  // namespace

std::span<const Familia* const> familias() { return kFamilias; }

const Familia* familia(std::string_view id) {
  for (const Familia* f : kFamilias)
    if (f->id == id) return f;
  return nullptr;
}

Res<std::unique_ptr<Driver>> nuevoDriver(const ImpCfg& c) {
  if (recortar(c.IP).empty()) return falla("falta la IP de la impresora");
  const Familia* f = familia(c.Tipo);
  if (!f) return falla("tipo de impresora desconocido: " + cita(c.Tipo));
  return f->fabrica(c);
}

}  // namespace fjdx
