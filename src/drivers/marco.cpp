// The user's failure messages.

#include "comun/texto.hpp"
#include "drivers/mensajes.hpp"

namespace fjdx {

const Error& errCodigo() {
  static const Error e = Error::nuevo("código de acceso incorrecto");
  return e;
}

Estado offline(std::string error) {
  Estado e;
  e.Estado = "offline";
  e.Error = std::move(error);
  return e;
}

// The first matching case wins, so refused credentials are told before the kind of transport
// failure is looked at. Failures are matched by kind and also by wording, which catches an error
// whose text alone gives the cause.
std::string mensajeError(const Error& err) {
  if (!err) return "";
  const std::string& t = err.texto();
  const Fallo f = err.fallo();
  const int http = err.estadoHttp();
  if (err.es(errCodigo()) || http == 401 || http == 403)
    return "La impresora no acepta la contraseña, el código o la clave API. Revísalos.";
  if (f == Fallo::rechazada || contiene(t, "connection refused"))
    return "La impresora responde pero no en ese puerto. ¿Es el tipo correcto?";
  if (f == Fallo::inalcanzable || f == Fallo::agotado || f == Fallo::plazo ||
      f == Fallo::limiteCliente || contiene(t, "no route to host") || contiene(t, "i/o timeout") ||
      contiene(t, "deadline exceeded") || contiene(t, "Client.Timeout"))
    return "No llego a la impresora. ¿Está encendida y en la misma red que este equipo? Revisa la IP.";
  if (http == 404)
    return "La impresora responde pero no reconoce la petición. ¿Es el tipo correcto?";
  // A transport's own words ("read: EOF") would mean nothing to the user.
  if (f == Fallo::cerrada)
    return "La impresora cortó la conexión. Si pasa a menudo, reiníciala o revisa la red.";
  // Whatever matched no case reaches the user word for word, so error texts written in the
  // drivers, such as the one for a missing API key, must be readable as they stand.
  return t;
}

}  // namespace fjdx
