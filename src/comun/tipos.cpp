/*
 * Converts the shared records to and from JSON and bounds the texts of a status. Each aJson builds
 * an object key by key, with optional texts going through siNoVacio, and Config nests the ImpCfg
 * form for its printers. Each desdeJson refuses a non-object through noEsObjeto, then reads into
 * the caller's record and lets primero pick the error to return. The key names of the two
 * directions must stay the same, or a written value is not found again on reading.
 */
#include "comun/tipos.hpp"

#include "comun/texto.hpp"

namespace fjdx {

void acotarTextos(Estado& e) {
  if (e.Archivo.size() > kMaxCita) e.Archivo = acotar(e.Archivo);
  if (e.Error.size() > kMaxCita) e.Error = acotar(e.Error);
  if (e.Estado.size() > kMaxCita) e.Estado = acotar(e.Estado);
}

namespace {

void siNoVacio(JsonO& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}

// Null counts as no error; an array, a number or a text is refused before the caller touches a
// field.
Error noEsObjeto(const Json& j) {
  if (j.is_object() || j.is_null()) return {};
  return Error::nuevo("se esperaba un objeto JSON");
}

}  // namespace

JsonO aJson(const Estado& e) {
  JsonO j = JsonO::object();
  j["estado"] = e.Estado;
  j["pct"] = e.Pct;
  j["restante"] = e.Restante;
  j["archivo"] = e.Archivo;
  // A layer of 0 and an unknown layer look the same in the JSON: both lack the key.
  if (e.Capa != 0) j["capa"] = e.Capa;
  if (e.Capas != 0) j["capas"] = e.Capas;
  if (e.TBoq != 0) j["tBoquilla"] = e.TBoq;
  if (e.TCama != 0) j["tCama"] = e.TCama;
  siNoVacio(j, "error", e.Error);
  return j;
}

JsonO aJson(const ImpCfg& c) {
  JsonO j = JsonO::object();
  j["id"] = c.ID;
  j["nombre"] = c.Nombre;
  j["tipo"] = c.Tipo;
  j["ip"] = c.IP;
  if (c.Puerto != 0) j["puerto"] = c.Puerto;
  siNoVacio(j, "serie", c.Serie);
  siNoVacio(j, "codigo", c.Codigo);
  siNoVacio(j, "usuario", c.Usuario);
  siNoVacio(j, "clave", c.Clave);
  siNoVacio(j, "apikey", c.APIKey);
  return j;
}

JsonO aJson(const Encontrada& e) {
  JsonO j = JsonO::object();
  j["tipo"] = e.Tipo;
  j["ip"] = e.IP;
  if (e.Puerto != 0) j["puerto"] = e.Puerto;
  j["nombre"] = e.Nombre;
  siNoVacio(j, "modelo", e.Modelo);
  siNoVacio(j, "serie", e.Serie);
  siNoVacio(j, "nota", e.Nota);
  return j;
}

JsonO aJson(const Config& c) {
  JsonO j = JsonO::object();
  j["site"] = c.Site;
  siNoVacio(j, "email", c.Email);
  siNoVacio(j, "refresh", c.Refresh);
  JsonO imps = JsonO::object();
  // The map key becomes the object's key, while imp.ID is written separately inside the entry as
  // "id".
  for (const auto& [id, imp] : c.Impresoras) imps[id] = aJson(imp);  // std::map: sorted
  j["impresoras"] = std::move(imps);
  j["tema"] = c.Tema;
  siNoVacio(j, "ntfy", c.Ntfy);
  // Written even when false: the field defaults to true, so an omitted false would read back as
  // true.
  j["arranque"] = c.Arranque;
  siNoVacio(j, "codigo", c.Codigo);
  return j;
}

Error desdeJson(const Json& j, Estado& e) {
  if (auto err = noEsObjeto(j)) return err;
  // The braced list runs each reader, left to right, before primero is called, so a mistyped "pct"
  // does not stop "restante" from being read.
  return primero({leerTexto(j, "estado", e.Estado), leerReal(j, "pct", e.Pct),
                  leerEntero(j, "restante", e.Restante), leerTexto(j, "archivo", e.Archivo),
                  leerEntero(j, "capa", e.Capa), leerEntero(j, "capas", e.Capas),
                  leerReal(j, "tBoquilla", e.TBoq), leerReal(j, "tCama", e.TCama),
                  leerTexto(j, "error", e.Error)});
}

Error desdeJson(const Json& j, ImpCfg& c) {
  if (auto err = noEsObjeto(j)) return err;
  return primero({leerTexto(j, "id", c.ID), leerTexto(j, "nombre", c.Nombre),
                  leerTexto(j, "tipo", c.Tipo), leerTexto(j, "ip", c.IP),
                  leerEntero(j, "puerto", c.Puerto), leerTexto(j, "serie", c.Serie),
                  leerTexto(j, "codigo", c.Codigo), leerTexto(j, "usuario", c.Usuario),
                  leerTexto(j, "clave", c.Clave), leerTexto(j, "apikey", c.APIKey)});
}

Error desdeJson(const Json& j, Encontrada& e) {
  if (auto err = noEsObjeto(j)) return err;
  return primero({leerTexto(j, "tipo", e.Tipo), leerTexto(j, "ip", e.IP),
                  leerEntero(j, "puerto", e.Puerto), leerTexto(j, "nombre", e.Nombre),
                  leerTexto(j, "modelo", e.Modelo), leerTexto(j, "serie", e.Serie),
                  leerTexto(j, "nota", e.Nota)});
}

Error desdeJson(const Json& j, Config& c) {
  if (auto err = noEsObjeto(j)) return err;
  // This error is held rather than returned, so the printers below are still read; later errors
  // are kept only while err is empty.
  Error err = primero({leerTexto(j, "site", c.Site), leerTexto(j, "email", c.Email),
                       leerTexto(j, "refresh", c.Refresh), leerTexto(j, "tema", c.Tema),
                       leerTexto(j, "ntfy", c.Ntfy), leerBool(j, "arranque", c.Arranque),
                       leerTexto(j, "codigo", c.Codigo)});
  // "impresoras": an object of printer settings. null empties it; any other
  // type leaves it as it was; each entry is read on its own, so one broken
  // printer does not cost the others.
  if (const Json* imps = buscarClave(j, "impresoras")) {
    if (imps->is_null()) {
      c.Impresoras.clear();
    } else if (!imps->is_object()) {
      if (!err) err = Error::nuevo("el campo \"impresoras\" debe ser un objeto");
    } else {
      for (auto it = imps->begin(); it != imps->end(); ++it) {
        // A null entry is skipped silently and another non-object is reported; either way a
        // printer already stored under that key stays.
        if (!it.value().is_object()) {
          if (!it.value().is_null() && !err)
            err = Error::nuevo("la impresora \"" + acotar(it.key()) + "\" debe ser un objeto");
          continue;
        }
        // Starts from defaults, not from the stored printer, so an entry holding only "ip" clears
        // an earlier "serie".
        ImpCfg imp;
        if (auto e = desdeJson(it.value(), imp); e && !err) err = e;
        // Stored even after a type error, with the fields that could be read. Printers the JSON
        // does not name stay in the map.
        c.Impresoras[it.key()] = imp;
      }
    }
  }
  return err;
}

}  // namespace fjdx
