// The process log. One mutex orders the lines, so two threads never
// interleave inside a line and each line reaches the file and standard
// output whole and in the same order.
#include "app/registro.hpp"
#include "comun/tiempo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace fjdx {

namespace {

constexpr off_t kTopeRegistro = 2 * 1024 * 1024;  // bigger files start again empty

std::mutex mu;
int archivo = -1;  // the log file, or -1: then the log goes to standard error

std::string prefijo() { return horaLocal("%Y/%m/%d %H:%M:%S "); }

void escribirTodo(int fd, const std::string& s) {
  for (std::size_t hecho = 0; hecho < s.size();) {
    ssize_t n = ::write(fd, s.data() + hecho, s.size() - hecho);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk or a closed pipe loses the line, nothing more
    hecho += static_cast<std::size_t>(n);
  }
}

}  // namespace

bool abrirRegistro(const std::string& ruta) {
  int fd = ::open(ruta.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > kTopeRegistro) {
    if (::ftruncate(fd, 0) != 0) {
      // Could not empty it: appending still works.
    }
  }
  std::lock_guard l(mu);
  if (archivo >= 0) ::close(archivo);
  archivo = fd;
  return true;
}

void registrar(std::string_view mensaje) {
  std::string linea = prefijo();
  linea += mensaje;
  if (linea.empty() || linea.back() != '\n') linea += '\n';
  std::lock_guard l(mu);
  if (archivo < 0) {
    std::fwrite(linea.data(), 1, linea.size(), stderr);
    std::fflush(stderr);
    return;
  }
  escribirTodo(archivo, linea);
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
