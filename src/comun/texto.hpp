#pragma once
// Small text helpers used across modules. All pure; safe from any thread.
#include <string>
#include <string_view>

namespace fjdx {

// White space (blank, tab, CR, LF, VT, FF) removed at both ends.
std::string recortar(std::string_view s);

// The text in double quotes with backslash escapes for the quote, the
// backslash, control characters and bytes that are not valid UTF-8, as
// Go's %q writes it (printable Unicode stays as it is).
std::string cita(std::string_view s);

// The text with its first character in upper case; a multi-byte first
// character (á, é, ñ, …) stays whole and gets its upper-case form.
std::string capitalizar(std::string_view s);

// ASCII lower/upper case.
std::string minusculas(std::string_view s);
std::string mayusculas(std::string_view s);

bool empiezaPor(std::string_view s, std::string_view prefijo);
bool contiene(std::string_view s, std::string_view trozo);

}  // namespace fjdx
