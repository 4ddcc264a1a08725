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

// The text with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD, so text from a legacy encoding (a "ñ" in Latin-1) is
// read with its accents damaged instead of being rejected whole.
std::string utf8Limpio(std::string_view s);
bool utf8Valido(std::string_view s);
// The length of the well-formed UTF-8 sequence at s[i], or 0 when the byte
// there does not start one.
std::size_t largoUtf8(std::string_view s, std::size_t i);

// At most `maximo` bytes of the text (a text taken from outside input into an
// error, a log line or a document): a longer one is cut on a character
// boundary and ends in "…", which counts towards the limit.
inline constexpr std::size_t kMaxCita = 300;
std::string acotar(std::string_view s, std::size_t maximo = kMaxCita);

bool empiezaPor(std::string_view s, std::string_view prefijo);
bool contiene(std::string_view s, std::string_view trozo);

}  // namespace fjdx
