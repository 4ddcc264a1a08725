// The configuration file "conector.json": loading over the defaults, the
// generated topic and access code, and the atomic save.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "app/app.hpp"
#include "comun/texto.hpp"
#include "sistema/sistema.hpp"

namespace fjdx {

namespace {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> leerArchivo(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return std::move(s).str();
}

}  // namespace

std::string aleatorio(std::size_t n) {
  std::vector<unsigned char> b(n);
  // The system's cryptographic source directly: cheaper for an always-on
  // program than bringing in the crypto library's generator at start.
  if (!sistema::bytesAleatorios(b.data(), n)) {
    std::random_device rd;  // reads the same system source another way
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (unsigned char x : b) {
    s += kHex[x >> 4];
    s += kHex[x & 0x0F];
  }
  return s;
}

std::string codigoDe(std::uint32_t n) {
  char b[8];
  std::snprintf(b, sizeof b, "%06u", static_cast<unsigned>(n % 1000000u));
  return b;
}

std::string codigoAcceso() {
  std::string hex = aleatorio(4);  // 8 hex digits: the 4 bytes, big-endian
  return codigoDe(static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16)));
}

void App::cargar() {
  Config c;
  c.Site = FJDX_SITE_DEFECTO;
  c.Arranque = true;

  if (auto texto = leerArchivo(cfgFile)) {
    auto j = leerJSON(*texto);
    if (j && j->is_object()) {
      (void)desdeJson(*j, c);  // a mistyped field keeps its default; the rest is read
    } else if (!recortar(*texto).empty()) {
      // Not a configuration: the save below replaces it with the defaults.
      // Keep the old bytes beside it, so a hand edit gone wrong can be
      // recovered instead of being lost without a word.
      (void)sistema::escribirAtomico(cfgFile + ".danado", *texto, 0600);
    }
  }

  if (c.Tema.empty()) c.Tema = "kelmora-" + aleatorio(6);
  if (c.Codigo.empty()) c.Codigo = codigoAcceso();
  cfg = std::move(c);
  guardar();
}

void App::guardar() {
  auto barra = cfgFile.find_last_of('/');
  if (barra != std::string::npos && barra > 0) (void)sistema::crearCarpeta(cfgFile.substr(0, barra));
  (void)sistema::escribirAtomico(cfgFile, aTexto(aJson(cfg), 1), 0600);
}

}  // namespace fjdx
