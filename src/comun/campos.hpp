#pragma once
// Tolerant field helpers: printers' JSON answers are read through these, so a
// missing or mistyped field gives zero, an empty text or an empty object,
// never a failure. All pure.
#include <string>
#include <string_view>

#include "comun/json.hpp"

namespace fjdx {

// The value itself when it is an object, else an empty object.
const Json& mapa(const Json& v);
// Looks up `clave` in `v` read as an object; null when absent.
const Json& campo(const Json& v, std::string_view clave);

// Any JSON value as a real number: null 0; text trimmed then read whole (else
// 0); true 1, false 0; numbers their value; arrays and objects 0.
double num(const Json& v);
// Any JSON value as a text: null ""; reals in shortest round-trip decimal
// without exponent; texts as they are; booleans "true"/"false"; integers in
// decimal; arrays and objects as compact JSON.
std::string str(const Json& v);
// x rounded to n decimals, halves away from zero.
double redondea(double x, int n);
// x clamped to 0..100.
double limita(double x);
// The last element of a path, with "\" read as "/".
std::string baseArchivo(std::string_view ruta);
// host:port from what the user typed (see the tests for the full rule).
std::string hostPuerto(std::string_view direccion, int puerto, int defecto);
// The bare host of a host:port text as hostPuerto writes it, without the port
// and without the square brackets of an IPv6 address: "[fe80::1]:3030" gives
// "fe80::1", "10.0.0.5:3030" gives "10.0.0.5"; a text without a port is
// returned whole.
std::string soloHost(std::string_view hostPuerto);

}  // namespace fjdx

namespace fjdx {

// x truncated toward zero to an int, clamped to int's range (0 for NaN), so
// that absurd printer values can never overflow.
int truncar(double x);

}  // namespace fjdx
