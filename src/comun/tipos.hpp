#pragma once
// The shared records of the program and their JSON forms.
//
// aJson writes each record with its keys in field order and leaves out the
// keys that are documented as omitted when empty or zero. desdeJson reads a
// record from a JSON object by the tolerant rule of comun/json.hpp: keys are
// matched without regard to case, unknown keys are ignored, an absent key
// leaves the field as it was, and a mistyped value leaves its field as it was
// while the others are still read; the first such type error is returned.
#include <map>
#include <string>
#include <vector>

#include "comun/json.hpp"

namespace fjdx {

// The normalised status of one printer.
struct Estado {
  std::string Estado;  // "printing", "paused", "finish", "failed", "idle", "offline"
  double Pct = 0;      // per cent done, 0..100
  int Restante = 0;    // whole minutes left
  std::string Archivo;
  int Capa = 0;        // omitted from JSON when 0
  int Capas = 0;       // omitted when 0
  double TBoq = 0;     // nozzle °C, omitted when 0
  double TCama = 0;    // bed °C, omitted when 0
  std::string Error;   // omitted when empty
  bool operator==(const struct Estado&) const = default;
};

// Cuts the texts a printer supplies (file name, error) to a few hundred
// bytes, so a hostile or broken answer cannot flood the page, the log or the
// status document on the site.
void acotarTextos(Estado& e);

// One printer's local connection settings.
struct ImpCfg {
  std::string ID;
  std::string Nombre;
  std::string Tipo;    // a type id of `tipos`, or "no"
  std::string IP;
  int Puerto = 0;      // omitted when 0
  std::string Serie;   // this and the next four: omitted when empty
  std::string Codigo;
  std::string Usuario;
  std::string Clave;
  std::string APIKey;
  bool operator==(const ImpCfg&) const = default;
};

// One printer found by the network search.
struct Encontrada {
  std::string Tipo;
  std::string IP;
  int Puerto = 0;      // omitted when 0
  std::string Nombre;
  std::string Modelo;  // this and the next two: omitted when empty
  std::string Serie;
  std::string Nota;
  bool operator==(const Encontrada&) const = default;
};

// One phone notification.
struct Aviso {
  std::string Titulo;
  std::string Texto;
  std::string Click;
  int Prioridad = 0;
};

// The persisted configuration ("conector.json").
struct Config {
  std::string Site;
  std::string Email;    // omitted when empty
  std::string Refresh;  // omitted when empty
  std::map<std::string, ImpCfg> Impresoras;  // written with sorted keys
  std::string Tema;
  std::string Ntfy;     // omitted when empty
  bool Arranque = true;
  std::string Codigo;   // omitted when empty
};

JsonO aJson(const Estado& e);
JsonO aJson(const ImpCfg& c);
JsonO aJson(const Encontrada& e);
JsonO aJson(const Config& c);

Error desdeJson(const Json& j, Estado& e);
Error desdeJson(const Json& j, ImpCfg& c);
Error desdeJson(const Json& j, Encontrada& e);
Error desdeJson(const Json& j, Config& c);

}  // namespace fjdx
