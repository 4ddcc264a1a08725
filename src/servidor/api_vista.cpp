// Masks and the cleaning of settings sent back by the page.
#include "servidor/api.hpp"

#include "comun/texto.hpp"

namespace fjdx {

namespace {

constexpr std::string_view kBala = "\u2022";

// UTF-8 continuation bytes have the form 10xxxxxx, so counting the bytes that fail this test
// counts characters.
bool continuacion(unsigned char b) { return (b & 0xC0) == 0x80; }

std::size_t caracteres(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s)
    if (!continuacion(b)) ++n;
  return n;
}

// The last `n` characters of `s`, whole.
std::string_view ultimos(std::string_view s, std::size_t n) {
  std::size_t i = s.size();
  while (n > 0 && i > 0) {
    // Steps back a byte at a time and counts only at a lead byte, so the cut never falls inside a
    // character.
    --i;
    if (!continuacion(static_cast<unsigned char>(s[i]))) --n;
  }
  return s.substr(i);
}

std::string balas(int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += kBala;
  return r;
}

// The mask is swapped for the saved value before trimming, so both a typed and a restored secret
// end up trimmed.
void secreto(std::string& recibido, const std::string& guardado) {
  if (esMascara(recibido)) recibido = guardado;
  recibido = recortar(recibido);
}

}  // namespace

std::string mascara(std::string_view s) { return s.empty() ? std::string() : balas(6); }

std::string mascaraCorta(std::string_view s) {
  // A code of one or two characters would be shown whole by its ending, so it gets the six
  // bullets: "12" hides fully, "12345" ends in "45".
  if (caracteres(s) <= 2) return mascara(s);
  return balas(4) + std::string(ultimos(s, 2));
}

bool esMascara(std::string_view s) { return contiene(s, balas(2)); }

ImpCfg limpiar(ImpCfg c, const ImpCfg& g) {
  c.IP = recortar(c.IP);
  c.Serie = recortar(c.Serie);
  c.Usuario = recortar(c.Usuario);
  if (c.Tipo == "bambu") c.Serie = mayusculas(c.Serie);
  secreto(c.Clave, g.Clave);
  secreto(c.Codigo, g.Codigo);
  secreto(c.APIKey, g.APIKey);
  return c;
}

JsonO vistaImp(const ImpCfg& c, const std::optional<Estado>& vivo) {
  // Masks go on a copy, so the JSON is built without the clear secrets.
  ImpCfg v = c;
  v.Clave = mascara(c.Clave);
  v.Codigo = mascaraCorta(c.Codigo);
  v.APIKey = mascara(c.APIKey);
  JsonO j = aJson(v);
  j["vivo"] = vivo ? aJson(*vivo) : JsonO(nullptr);
  j["modelo"] = "";
  return j;
}

}  // namespace fjdx
