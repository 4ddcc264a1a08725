#pragma once
// The JSON control API behind the page, and the pure rules it applies to
// printer settings.
//
// Masks: secrets never leave the program in clear. mascara gives six bullets
// (U+2022) for any non-empty text; mascaraCorta shows the last two
// characters of a code longer than two characters after four bullets.
// limpiar turns the settings the page sent back (which carry those masks for
// secrets the user did not touch) into the settings to use.
//
// Endpoints: each takes the application and one request that already passed
// the access rule, and answers with responder or fallo. They read the
// application through its snapshots and change it through its methods, so
// no lock is held across a network request, a printer test or arrancar.
// They run on the io thread, several at once.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "comun/tipos.hpp"
#include "servidor/servidor_http.hpp"

namespace fjdx {

class App;

// "••••••" when `s` is not empty, else "".
std::string mascara(std::string_view s);
// "••••" and the last two characters (UTF-8 code points) when `s` has more
// than two characters, else mascara(s).
std::string mascaraCorta(std::string_view s);
// True when `s` holds two bullets in a row: the page sent a mask back.
bool esMascara(std::string_view s);

// The settings to use from the ones received and the ones saved under the
// same id (empty when none): "ip", "serie", "usuario" trimmed; a Bambu Lab
// serial in upper case; each of "clave", "codigo", "apikey" replaced by the
// saved value when it is a mask, then trimmed; "id", "nombre", "tipo",
// "puerto" unchanged.
ImpCfg limpiar(ImpCfg recibida, const ImpCfg& guardada);

// One printer as the page shows it: the ImpCfg keys with the secrets masked,
// then "vivo" (its last status, or null) and "modelo" (empty).
JsonO vistaImp(const ImpCfg& c, const std::optional<Estado>& vivo);

// The family table for the page's settings form: {"familias": [...]}, one
// object per family in the table's order with "id", "nombre", "puerto",
// "campos" (each {"clave", "etiqueta": {"es", "en"}, "ejemplo"}, in the
// form's order) and "ayuda" ({"es", "en"}, HTML).
JsonO familiasJson();

namespace api {

using Endpoint = asio::awaitable<RespuestaCtl> (*)(App&, const PeticionCtl&);

asio::awaitable<RespuestaCtl> estado(App& app, const PeticionCtl& r);
asio::awaitable<RespuestaCtl> familias(App& app, const PeticionCtl& r);
asio::awaitable<RespuestaCtl> entrar(App& app, const PeticionCtl& r);
asio::awaitable<RespuestaCtl> salir(App& app, const PeticionCtl& r);
asio::awaitable<RespuestaCtl> impresora(App& app, const PeticionCtl& r);
asio::awaitable<RespuestaCtl> probar(App& app, const PeticionCtl& r);
asio::awaitable<RespuestaCtl> buscar(App& app, const PeticionCtl& r);
asio::awaitable<RespuestaCtl> avisoPrueba(App& app, const PeticionCtl& r);
asio::awaitable<RespuestaCtl> arranque(App& app, const PeticionCtl& r);
asio::awaitable<RespuestaCtl> recargar(App& app, const PeticionCtl& r);
// Answers, then ends the process (status 0) 300 ms later.
asio::awaitable<RespuestaCtl> cerrar(App& app, const PeticionCtl& r);

}  // namespace api

}  // namespace fjdx
