// The process log. One mutex orders the lines, so two threads never
// interleave inside a line and each line reaches the file and standard
// output whole and in the same order.
#include "app/registro.hpp"
#include "comun/tiempo.hpp"
#include "sistema/sistema.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace fjdx {

namespace {

constexpr std::uint64_t kTopeRegistro = 2 * 1024 * 1024;  // bigger files start again empty

std::mutex mu;
// The log file; while it is not open the log goes to standard error. Never
// destroyed, so a line logged while the process ends still has a file.
sistema::Anexo& archivo = *new sistema::Anexo;

std::string prefijo() { return horaLocal("%Y/%m/%d %H:%M:%S "); }

}  // namespace

bool abrirRegistro(const std::string& ruta) {
  std::lock_guard l(mu);
  return archivo.abrir(ruta, kTopeRegistro);
}

void registrar(std::string_view mensaje) {
  std::string linea = prefijo();
  linea += mensaje;
  if (linea.empty() || linea.back() != '\n') linea += '\n';
  std::lock_guard l(mu);
  if (!archivo.abierto()) {
    std::fwrite(linea.data(), 1, linea.size(), stderr);
    std::fflush(stderr);
    return;
  }
  archivo.escribir(linea);
  std::fwrite(linea.data(), 1, linea.size(), stdout);
  std::fflush(stdout);
}

void salir(int estado) {
  {
    std::lock_guard l(mu);  // no line is cut half-way
    std::fflush(stdout);
    std::fflush(stderr);
  }
  std::_Exit(estado);
}

}  // namespace fjdx
