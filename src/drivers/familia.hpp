#pragma once
// A printer family as one row of the family table: its id and name, default
// port, the settings form's fields with their labels, its help, how the port
// scan finds it, its factory and its messages. Each row is defined beside its
// driver (the family's .cpp); drivers/familias.cpp lists the rows in the
// order the user is offered them, and the type list, the factory, the scan's
// ports, the identification and the page's form all read that list.
//
// Every part of a row is a constructor argument, and the constructors are
// consteval: a row that leaves a part out, or gives an empty id, name, form,
// help or factory, does not compile. A family the scan does not look for says
// so with Busqueda::sinEscaneo().
//
// Rows are constant data; safe from any thread.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "comun/tipos.hpp"
#include "drivers/driver.hpp"
#include "red/contexto.hpp"

namespace fjdx {

// A text in both languages of the page.
struct Bilingue {
  std::string_view es;
  std::string_view en;
};

// One field of the settings form: the settings key it edits (a key of
// ImpCfg's JSON form: "ip", "puerto", "serie", "codigo", "clave",
// "usuario", "apikey"), its label, and the example shown while it is empty
// ("" for none). "clave" is a password field; "puerto" takes digits.
struct CampoFormulario {
  std::string_view clave;
  Bilingue etiqueta;
  std::string_view ejemplo;
};

// The fields most families share.
inline constexpr CampoFormulario kCampoIP{"ip", {"IP de la impresora", "Printer's IP"}, "192.168.1.50"};
inline constexpr CampoFormulario kCampoSerie{"serie", {"Nº de serie", "Serial number"}, "01S00C…"};

// How long a recogniser may wait on a host; the search's own values unless a
// test shortens them.
struct OpcionesReconocer {
  Duracion limitePeticion = 3s;  // each HTTP request
  Duracion conexionWS = 4s;      // a WebSocket dial
  Duracion escuchaWS = 3s;       // then waiting for its first answer
};

// A host of the port scan as one family's recogniser sees it.
struct HostEscaneado {
  std::string host;
  // The family's search ports as the scan tried them, in the family's order;
  // the first is the family's default (a record on it leaves its port 0).
  std::vector<std::uint16_t> puertos;
  // The host's ports that were open, of every family.
  std::vector<std::uint16_t> abiertos;

  bool abierto(std::uint16_t p) const;
  // 0 for the family's default port, else p.
  int puertoDeRegistro(std::uint16_t p) const { return !puertos.empty() && p == puertos.front() ? 0 : p; }
};

// Asks a host whether it is a printer of the family (or, for a recogniser
// that two families share, of either): the record, or nothing. Never an
// error; the context and `op` bound every wait.
using Reconocedor = asio::awaitable<std::optional<Encontrada>> (*)(Ctx ctx, const HostEscaneado& h,
                                                                    const OpcionesReconocer& op);

// How the port scan finds a family: the TCP ports it tries for it, in the
// order the family's recogniser looks at them, the recogniser, and the
// family's turn in the identification (a host is reported as the family of
// the lowest turn that recognises it; families that share a recogniser share
// its turn, and it runs once).
class Busqueda {
 public:
  // The recogniser is taken by reference, so a row cannot leave it out (a
  // null pointer does not bind), and no address is compared during constant
  // evaluation, which sanitizer builds cannot fold for a function defined in
  // another file.
  consteval Busqueda(std::span<const std::uint16_t> puertos, std::remove_pointer_t<Reconocedor>& reconocer,
                     int turno)
      : puertos_(puertos), reconocer_(&reconocer), turno_(turno) {
    if (puertos.empty() || turno <= 0)
      throw "una familia que se busca necesita puertos, un reconocedor y su turno";
    for (std::uint16_t p : puertos)
      if (p == 0) throw "puerto de búsqueda 0";
  }
  // A family the port scan does not look for (it is found otherwise, by its
  // own announcement).
  static consteval Busqueda sinEscaneo() { return Busqueda(); }

  constexpr std::span<const std::uint16_t> puertos() const { return puertos_; }
  constexpr Reconocedor reconocer() const { return reconocer_; }
  constexpr int turno() const { return turno_; }

 private:
  consteval Busqueda() = default;
  std::span<const std::uint16_t> puertos_;
  Reconocedor reconocer_ = nullptr;
  int turno_ = 0;
};

// Checks a family's own settings and builds its driver (the common checks,
// the IP and the type, are made before).
using Fabrica = Res<std::unique_ptr<Driver>> (*)(const ImpCfg& c);
// The Spanish message the user reads for a failure of the family's driver.
using MensajeFallo = std::string (*)(const Error& err);

class Familia {
 public:
  consteval Familia(std::string_view id, std::string_view nombre, int puerto,
                    std::span<const CampoFormulario> campos, Bilingue ayuda, std::string_view nota,
                    Busqueda busqueda, std::remove_pointer_t<Fabrica>& fabrica,
                    std::remove_pointer_t<MensajeFallo>& mensaje)
      : id(id), nombre(nombre), puerto(puerto), campos(campos), ayuda(ayuda), nota(nota),
        busqueda(busqueda), fabrica(&fabrica), mensaje(&mensaje) {
    if (id.empty() || nombre.empty()) throw "una familia necesita id y nombre";
    if (puerto <= 0 || puerto > 65535) throw "puerto por defecto fuera de rango";
    if (campos.empty() || campos.front().clave != "ip") throw "el formulario empieza por la IP";
    for (const auto& c : campos)
      if (c.clave.empty() || c.etiqueta.es.empty() || c.etiqueta.en.empty()) throw "campo sin etiqueta";
    if (ayuda.es.empty() || ayuda.en.empty()) throw "una familia necesita su ayuda en los dos idiomas";
    // The factory and the messages are references, like the recogniser.
    // A search record on the first search port leaves its port 0: the
    // settings' default.
    if (!busqueda.puertos().empty() && busqueda.puertos().front() != puerto)
      throw "el primer puerto de búsqueda es el puerto por defecto";
  }

  std::string_view id;
  std::string_view nombre;  // the display name
  int puerto;               // the default port
  std::span<const CampoFormulario> campos;  // the settings form, in order
  Bilingue ayuda;           // the form's help, HTML
  std::string_view nota;    // what a search's record tells the user is missing; "" for nothing
  Busqueda busqueda;
  Fabrica fabrica;
  MensajeFallo mensaje;
};

// The family table, in the order the user is offered the families.
std::span<const Familia* const> familias();
// The row of a type id; nullptr when unknown (ids are matched exactly).
const Familia* familia(std::string_view id);

}  // namespace fjdx
