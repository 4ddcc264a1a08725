#pragma once
// Where a network search sends and how long it waits. The defaults are the
// program's: the searches every user runs. Tests aim a search at hosts of
// their own (loopback addresses, a lab of network namespaces) by changing
// these, never by changing the code.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comun/error.hpp"
#include "descubrir/redes.hpp"

namespace fjdx {

// The TCP ports the scan tries, by the role each plays in identifying a host.
struct PuertosEscaneo {
  std::uint16_t moonraker = 7125;   // Klipper API, tried first; the Klipper default
  std::uint16_t web = 80;           // Klipper second; PrusaLink and OctoPrint first; their default
  std::uint16_t creality = 9999;    // Creality WebSocket
  std::uint16_t flashforge = 8898;  // an open port alone decides
  std::uint16_t octoprint = 5000;   // PrusaLink and OctoPrint second
  std::uint16_t moonraker2 = 4408;  // Klipper third
  std::uint16_t elegoo = 3030;      // an open port alone decides

  // The order in which every host's ports are tried.
  std::vector<std::uint16_t> orden() const {
    return {moonraker, web, creality, flashforge, octoprint, moonraker2, elegoo};
  }
};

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

  // The port scan and the identification.
  PuertosEscaneo puertos;
  int trabajadores = 96;
  std::size_t cola = 256;
  Duracion limiteConexion = std::chrono::milliseconds(600);
  Duracion limitePeticion = std::chrono::seconds(3);    // each identification request
  Duracion conexionCreality = std::chrono::seconds(4);  // WebSocket dial of the Creality probe
  Duracion escuchaCreality = std::chrono::seconds(3);   // then waiting for its answer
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
