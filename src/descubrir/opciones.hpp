#pragma once
// Where a network search sends and how long it waits. The defaults are the
// program's: the searches every user runs. Tests aim a search at hosts of
// their own (loopback addresses, a lab of network namespaces) by changing
// these, never by changing the code.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/error.hpp"
#include "descubrir/redes.hpp"
#include "drivers/familia.hpp"

namespace fjdx {

struct OpcionesBusqueda {
  using Duracion = std::chrono::steady_clock::duration;

  // The networks the search endpoint covers; absent: the computer's own
  // (redesLocales).
  std::optional<std::vector<Red>> redes;

  // Bambu Lab: one SSDP search datagram to each target, in this order, from a
  // socket on `puertoSSDP` (a free port when that one is taken); then
  // listening in slices.
  std::vector<std::string> destinosSSDP = {"239.255.255.250:1990", "239.255.255.250:2021",
                                           "255.255.255.255:2021", "255.255.255.255:1990"};
  int puertoSSDP = 2021;
  Duracion escuchaBambu = std::chrono::seconds(7);
  Duracion rodajaSSDP = std::chrono::milliseconds(500);

  // Elegoo: the probe to `destinoElegooTodos` first (the one target whose
  // replies are all gathered when it is the all-ones broadcast), then to
  // a.b.c.255:`puertoElegoo` of each network.
  std::string destinoElegooTodos = "255.255.255.255:3000";
  int puertoElegoo = 3000;
  Duracion limiteElegoo = std::chrono::seconds(2);

  // The port scan and the identification. The ports are the families'
  // (the family table); `desvios` moves a family's port elsewhere, so that a
  // test can aim the scan at free ports of its own.
  std::map<std::uint16_t, std::uint16_t> desvios;
  int trabajadores = 96;
  std::size_t cola = 256;
  Duracion limiteConexion = std::chrono::milliseconds(600);
  OpcionesReconocer reconocer;  // how long each recogniser may wait
};

// The search options a test gives the program through the environment
// variable FJDX_BUSQUEDA_PRUEBA, over the defaults: a JSON object with
// "ssdp" (list of "host:port" targets of the Bambu Lab search), "elegoo" (the
// first target of the Elegoo probe) and "redes" (list of dotted IPv4
// addresses, one per /24). Only an end-to-end lab uses it, to keep every
// datagram on its own hosts. Error: the text is not such an object.
Res<OpcionesBusqueda> opcionesDePrueba(std::string_view json);

// The program's own values (a default-constructed OpcionesBusqueda), alive
// for the whole process.
const OpcionesBusqueda& opcionesBusqueda();

}  // namespace fjdx
