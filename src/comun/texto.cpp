/*
 * Checks, repairs, quotes, cuts and changes the case of UTF-8 text held as plain bytes. The
 * functions that must understand characters walk the text through decodificar, which reports a
 * sequence's length or 0, and they step over a bad byte singly so that reading resumes at the next
 * one. capitalizar goes through code points and back with mayuscula and codificar, while
 * minusculas and mayusculas work on ASCII bytes alone. No state is kept here between calls.
 */
#include "comun/texto.hpp"

#include <cstdint>
#include <fmt/format.h>

#include "sistema/sistema.hpp"

namespace fjdx {

namespace {

bool esBlanco(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
std::size_t decodificar(std::string_view s, std::size_t i, char32_t& cp) {
  // char may be signed, so the byte is made unsigned before its value is compared.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  if (b < 0x80) { cp = b; return 1; }
  // The lead byte gives the length and the top bits, and each following byte adds six more: "ñ" is
  // C3 B1, so 0x03 shifted by six and joined with 0x31 gives 0xF1.
  if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
  else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
  else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  static constexpr char32_t minimo[] = {0, 0, 0x80, 0x800, 0x10000};
  // minimo is indexed by length: C0 AF decodes to 0x2F, below the 0x80 a two-byte form must reach,
  // so it is refused. By now cp has been written, so callers must look at the returned length
  // before using it.
  if (cp < minimo[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Inverse of decodificar; it does not check cp, so the caller must pass a valid code point.
void codificar(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Upper case of one code point by Unicode's simple mapping, independent of
// the process locale.
char32_t mayuscula(char32_t cp) {
  // The system's mapping comes first; the ranges below serve only when it gives no answer.
  if (auto m = sistema::mayusculaUnicode(cp)) return *m;
  if (cp >= 'a' && cp <= 'z') return cp - 32;
  // In this block the capitals sit 32 places lower, so ñ (0xF1) becomes Ñ (0xD1). 0xF7 is the
  // division sign and has no case.
  if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) return cp - 32;  // Latin-1: á é í ó ú ñ ü …
  return cp;
}

}  // namespace

std::string utf8Limpio(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decodificar(s, i, cp);
    if (n == 0) {
      r += "\xEF\xBF\xBD";
      // Only one byte is skipped, so E2 82 followed by "A" gives two replacement characters and
      // keeps the "A".
      ++i;
      continue;
    }
    r.append(s.substr(i, n));
    i += n;
  }
  return r;
}

std::size_t largoUtf8(std::string_view s, std::size_t i) {
  char32_t cp;
  return i < s.size() ? decodificar(s, i, cp) : 0;
}

bool utf8Valido(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = decodificar(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string acotar(std::string_view s, std::size_t maximo) {
  if (s.size() <= maximo) return std::string(s);
  static constexpr std::string_view kPuntos = "…";
  if (maximo < kPuntos.size()) return "";
  // The cut leaves room for the three bytes of the ellipsis. With maximo 6, the seven bytes of
  // "abñcde" give corte 3, which falls inside "ñ", so it moves back to 2 and the result is "ab…",
  // five bytes.
  std::size_t corte = maximo - kPuntos.size();
  // Back to the start of a character: never leave half a sequence behind.
  while (corte > 0 && (static_cast<unsigned char>(s[corte]) & 0xC0) == 0x80) --corte;
  std::string r(s.substr(0, corte));
  r += kPuntos;
  return r;
}

std::string recortar(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && esBlanco(s[a])) ++a;
  while (b > a && esBlanco(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

std::string cita(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decodificar(s, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) out += fmt::format("\\x{:02x}", unsigned(cp));
        else if (cp >= 0x80 && cp < 0xA0) out += fmt::format("\\u{:04x}", unsigned(cp));
        else out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string capitalizar(std::string_view s) {
  if (s.empty()) return {};
  char32_t cp;
  std::size_t n = decodificar(s, 0, cp);
  // A text that starts with an invalid byte comes back unchanged, since there is no character to
  // convert.
  if (n == 0) return std::string(s);
  std::string out;
  codificar(mayuscula(cp), out);
  out.append(s.substr(n));
  return out;
}

// Working by bytes cannot damage longer characters, because all their bytes are 0x80 or above;
// accented letters therefore keep their case.
std::string minusculas(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

std::string mayusculas(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return r;
}

// substr stops at the end of s, so a text shorter than p compares unequal, and an empty p matches
// any text.
bool empiezaPor(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contiene(std::string_view s, std::string_view t) { return s.find(t) != std::string_view::npos; }

}  // namespace fjdx
