// The settings file "conector.json" as App::cargar loads it: any bytes are
// taken, whatever can be read is kept over the defaults, and the file is
// saved back in normalised form. Loading that saved file again must save
// the same text (the normal form is stable), and a file that was not a
// configuration is kept beside it, byte for byte, as "conector.json.danado".
// The files live in a folder of this process's own under /dev/shm (or the
// temporary folder), so that saving costs no disk writes.
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app.hpp"
#include "comun.hpp"
#include "comun/texto.hpp"

using namespace fjdx;
using namespace fjdx::fuzz;
namespace fs = std::filesystem;

namespace {

// The folder, made at the first input and removed at exit.
const std::string& carpeta() {
  struct Carpeta {
    std::string ruta;
    Carpeta() {
      fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
      ruta = (base / "fjdx-fuzz-config-XXXXXX").string();
      EXIGIR(mkdtemp(ruta.data()) != nullptr);
    }
    ~Carpeta() {
      std::error_code ec;
      fs::remove_all(ruta, ec);
    }
  };
  static const Carpeta c;
  return c.ruta;
}

std::optional<std::string> leer(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return std::move(s).str();
}

void escribir(const std::string& ruta, std::string_view d) {
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f.write(d.data(), static_cast<std::streamsize>(d.size()));
  EXIGIR(f.good());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  static asio::io_context ioc;
  std::string_view t = texto(datos, n);
  const std::string archivo = carpeta() + "/conector.json";
  std::error_code ec;
  fs::remove(archivo + ".danado", ec);
  escribir(archivo, t);

  App a(ioc, archivo, false, 7731);
  a.cargar();
  const Config cfg = a.config();
  EXIGIR(!cfg.Tema.empty() && !cfg.Codigo.empty());
  auto guardado = leer(archivo);
  EXIGIR(guardado.has_value());

  auto j = leerJSON(t);
  const bool esConfig = j && j->is_object();
  auto danado = leer(archivo + ".danado");
  if (!esConfig && !recortar(t).empty()) {
    EXIGIR(danado && *danado == t);
  } else {
    EXIGIR(!danado);
  }

  App b(ioc, archivo, false, 7731);
  b.cargar();
  EXIGIR(leer(archivo) == guardado);
  EXIGIR(!leer(archivo + ".danado") || !esConfig);
  return 0;
}
