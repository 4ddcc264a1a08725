// The desktop operations that can run here without touching the user's
// desktop (everything under a temporary folder), and the texts they write.
// instalarServicio is never run: it would install a real service.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "sistema/sistema.hpp"
#include "sistema/unidad.hpp"

namespace fjdx::sistema {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for one scope and puts the old value back.
class Variable {
 public:
  Variable(const char* nombre, const char* valor) : nombre_(nombre) {
    if (const char* v = std::getenv(nombre)) antes_ = v;
    if (valor) setenv(nombre, valor, 1);
    else unsetenv(nombre);
  }
  ~Variable() {
    if (antes_) setenv(nombre_, antes_->c_str(), 1);
    else unsetenv(nombre_);
  }

 private:
  const char* nombre_;
  std::optional<std::string> antes_;
};

class Temporal {
 public:
  Temporal() {
    std::string plantilla = (fs::temp_directory_path() / "fjdx-sistema-XXXXXX").string();
    ruta_ = mkdtemp(plantilla.data());
  }
  ~Temporal() {
    std::error_code ec;
    fs::remove_all(ruta_, ec);
  }
  const std::string& ruta() const { return ruta_; }

 private:
  std::string ruta_;
};

std::string leer(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

unsigned permisos(const std::string& ruta) {
  struct stat st {};
  EXPECT_EQ(stat(ruta.c_str(), &st), 0) << ruta;
  return st.st_mode & 07777;
}

TEST(Unidad, ExecCitaCadaArgumentoEnDosCapas) {
  struct Caso {
    std::string arg, esperado;
  };
  const Caso casos[] = {
      {"/usr/bin/conector", R"("/usr/bin/conector")"},
      {"/opt/mi programa/conector", R"("/opt/mi programa/conector")"},
      {R"(/a"b)", R"("/a\\"b")"},                  // \" then the backslash doubled by the key file
      {R"(/a\b)", R"("/a\\\\b")"},                 // a literal backslash is four
      {"/a$HOME`x`", R"("/a\\$HOME\\`x\\`")"},
      {"/100%/c", R"("/100%%/c")"},
      {"/a\nb\tc", R"("/a\nb\tc")"},
  };
  for (const auto& c : casos) EXPECT_EQ(citarExec(c.arg), c.esperado) << c.arg;
}

TEST(Unidad, EntradaDeArranqueArrancaOcultoElPrograma) {
  EXPECT_EQ(entradaArranque("/home/ana/mis cosas/conector"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Conector Forjadex\n"
            "Exec=\"/home/ana/mis cosas/conector\" --oculto\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(Unidad, SystemdCitaConEscapesYEspecificadores) {
  EXPECT_EQ(citarSystemd("/opt/a b/conector", true), R"("/opt/a b/conector")");
  EXPECT_EQ(citarSystemd(R"(/x"y\z)", true), R"("/x\"y\\z")");
  EXPECT_EQ(citarSystemd("/p%i$USER", true), R"("/p%%i$$USER")");
  EXPECT_EQ(citarSystemd("HOME=/p%i$USER", false), R"("HOME=/p%%i$USER")");
  EXPECT_EQ(citarSystemd(std::string("a\nb\x01", 4), true), R"("a\nb\x01")");
}

TEST(Unidad, ElServicioEsUnaPlantillaPorUsuarioAisladaYConLimiteDeReintentos) {
  std::string u = unidadServicio("/home/ana/mis cosas/conector", 8080);
  for (const char* linea : {
           "\nType=notify\n",
           "\nNotifyAccess=main\n",
           "\nWatchdogSec=30\n",
           "\nUser=%I\n",
           "\nEnvironment=FJDX_SERVICIO=1\n",
           "\nExecStart=\"/home/ana/mis cosas/conector\" --oculto --puerto=8080\n",
           "\nRestart=on-failure\n",
           "\nStartLimitBurst=5\n",
           "\nNoNewPrivileges=yes\n",
           "\nProtectSystem=strict\n",
           "\nProtectHome=read-only\n",
           "\nReadWritePaths=-/home/%I/.config/Forjadex-Conector\n",
           "\nPrivateTmp=yes\n",
           "\nRestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK AF_UNIX\n",
           "\n[Install]\nWantedBy=multi-user.target\n",
       })
    EXPECT_NE(u.find(linea), std::string::npos) << linea << "\nin:\n" << u;
  EXPECT_TRUE(u.starts_with("[Unit]\n"));
  // The folder is made before each start, outside the sandbox ("+"), by
  // the user's rights, in the home their account names; a failure there is
  // left for the program to explain ("-").
  EXPECT_NE(u.find("\nExecStartPre=-+/bin/sh -c "), std::string::npos) << u;
  EXPECT_NE(u.find("setpriv --reuid=\"$$1\""), std::string::npos) << u;
  EXPECT_NE(u.find("' sh %I\n"), std::string::npos) << u;
  // "%h" would be root's home in a system unit, whatever User= says.
  EXPECT_EQ(u.find("%h"), std::string::npos);
  // The start limit belongs to [Unit]; systemd ignores it under [Service].
  EXPECT_LT(u.find("StartLimitIntervalSec="), u.find("[Service]"));
  // A path with specifiers or variables in it reaches systemd literally.
  EXPECT_NE(unidadServicio("/opt/100%/$x", 1).find("\nExecStart=\"/opt/100%%/$$x\" --oculto --puerto=1\n"),
            std::string::npos);
}

TEST(Unidad, ElPaqueteLlevaLaMismaUnidadQueInstalarServicio) {
  // The package ships a file; --instalar-servicio writes the function's
  // text. They must not drift apart.
  EXPECT_EQ(leer(std::string(FJDX_DIR_PRUEBAS) + "/../paquete/forjadex-conector@.service"),
            unidadServicio("/usr/bin/conector", 7731));
}

TEST(Unidad, InstanciaEscapaElUsuarioComoSystemdEscape) {
  struct Caso {
    std::string usuario, esperado;
  };
  const Caso casos[] = {
      {"ana", "forjadex-conector@ana.service"},
      {"taller-3d", "forjadex-conector@taller\\x2d3d.service"},
      {"pi.taller_2", "forjadex-conector@pi.taller_2.service"},
      {".oculto", "forjadex-conector@\\x2eoculto.service"},
      {"ana maria", "forjadex-conector@ana\\x20maria.service"},
      {"ñ", "forjadex-conector@\\xc3\\xb1.service"},
  };
  for (const auto& c : casos) EXPECT_EQ(instanciaServicio(c.usuario), c.esperado) << c.usuario;
}

TEST(Unidad, DropInPermiteUnaCarpetaFueraDeHome) {
  EXPECT_EQ(dropInCarpeta("/root/.config/Forjadex-Conector"),
            "[Service]\nReadWritePaths=\"/root/.config/Forjadex-Conector\"\n");
  EXPECT_EQ(dropInCarpeta("/srv/mi taller/100%/.config"),
            "[Service]\nReadWritePaths=\"/srv/mi taller/100%%/.config\"\n");
}

// systemd's own reading of the unit and of a drop-in, where systemd-analyze
// is installed (it needs no running systemd). The unit's program is this
// test binary, so the check that ExecStart can be run holds.
TEST(Unidad, SystemdAnalyzeAceptaLaUnidadYElDropIn) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "sin systemd-analyze";
  auto programa = rutaPrograma();
  ASSERT_TRUE(programa);
  Temporal t;
  std::string unidad = t.ruta() + "/" + instanciaServicio("taller-3d");
  std::ofstream(unidad) << unidadServicio(*programa, 7731);
  ASSERT_FALSE(crearCarpeta(unidad + ".d"));
  std::ofstream(unidad + ".d/carpeta.conf") << dropInCarpeta("/srv/mi taller/.config/Forjadex-Conector");
  std::string orden = "/usr/bin/systemd-analyze verify --man=no '" + unidad + "' 2>&1";
  FILE* p = popen(orden.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string salida;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) salida += buf;
  int st = pclose(p);
  EXPECT_EQ(st, 0) << salida;
  EXPECT_EQ(salida, "");

  // The check is not blind: a misspelt key in the drop-in is reported.
  std::ofstream(unidad + ".d/carpeta.conf", std::ios::app) << "ReadWritePath=/x\n";
  p = popen(orden.c_str(), "r");
  ASSERT_NE(p, nullptr);
  salida.clear();
  while (std::fgets(buf, sizeof buf, p)) salida += buf;
  pclose(p);
  EXPECT_NE(salida.find("ReadWritePath"), std::string::npos) << salida;
}

TEST(Unidad, WindowsCitaComoLoLeeElRuntimeDeC) {
  struct Caso {
    std::string arg, esperado;
  };
  const Caso casos[] = {
      {"reg", "reg"},
      {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
      {"", R"("")"},
      {"Forjadex Conector", R"("Forjadex Conector")"},
      {R"("C:\Program Files\conector.exe" --oculto)", R"("\"C:\Program Files\conector.exe\" --oculto")"},
      {R"(a\\b)", R"(a\\b)"},                   // no quoting needed: backslashes stay
      {R"(a b\)", R"("a b\\")"},                // a backslash before the closing quote doubles
      {R"(a\"b)", R"("a\\\"b")"},               // backslashes before a quote double, quote escaped
      {"http://x/?a=1&b=2", "http://x/?a=1&b=2"},
  };
  for (const auto& c : casos) EXPECT_EQ(citarWindows(c.arg), c.esperado) << c.arg;
}

TEST(Sistema, CarpetaDeConfiguracionSigueLasReglasXDG) {
  Variable home("HOME", "/home/ana");
  {
    Variable xdg("XDG_CONFIG_HOME", "/tmp/conf");
    EXPECT_EQ(carpetaConfig(), "/tmp/conf");
  }
  {
    Variable xdg("XDG_CONFIG_HOME", "relativa/conf");  // invalid by the XDG rules
    EXPECT_EQ(carpetaConfig(), "/home/ana/.config");
  }
  {
    Variable xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(carpetaConfig(), "/home/ana/.config");
    EXPECT_EQ(carpetaPersonal(), "/home/ana");
  }
  EXPECT_EQ(std::string(nombre()), "linux");
}

TEST(Sistema, CrearCarpetaHaceLosPadresPrivados) {
  Temporal t;
  std::string honda = t.ruta() + "/a/b/c";
  ASSERT_FALSE(crearCarpeta(honda));
  EXPECT_EQ(permisos(t.ruta() + "/a"), 0700u);
  EXPECT_EQ(permisos(honda), 0700u);
  EXPECT_FALSE(crearCarpeta(honda));  // existing: fine

  std::ofstream(t.ruta() + "/archivo") << "x";
  EXPECT_TRUE(crearCarpeta(t.ruta() + "/archivo/d"));
}

TEST(Sistema, CarpetaEscribibleDiceQueCarpetaYPorQue) {
  Temporal t;
  EXPECT_FALSE(carpetaEscribible(t.ruta()));
  Error falta = carpetaEscribible(t.ruta() + "/no-hay");
  ASSERT_TRUE(falta);
  EXPECT_NE(falta.texto().find(t.ruta() + "/no-hay"), std::string::npos) << falta.texto();
  EXPECT_NE(falta.texto().find(std::strerror(ENOENT)), std::string::npos) << falta.texto();
  std::ofstream(t.ruta() + "/archivo") << "x";
  chmod((t.ruta() + "/archivo").c_str(), 0644);
  EXPECT_TRUE(carpetaEscribible(t.ruta() + "/archivo"));  // a file is no folder to write in
}

TEST(Sistema, EscribirAtomicoReemplazaConLosPermisosPedidos) {
  Temporal t;
  std::string ruta = t.ruta() + "/conector.json";
  // A leftover .tmp, world-readable, must not pass its permissions on.
  std::ofstream(ruta + ".tmp") << "viejo y mas largo";
  chmod((ruta + ".tmp").c_str(), 0666);
  std::ofstream(ruta) << "anterior";

  ASSERT_FALSE(escribirAtomico(ruta, "nuevo", 0600));
  EXPECT_EQ(leer(ruta), "nuevo");
  EXPECT_EQ(permisos(ruta), 0600u);
  EXPECT_FALSE(fs::exists(ruta + ".tmp"));

  // A missing folder fails without touching anything.
  EXPECT_TRUE(escribirAtomico(t.ruta() + "/no/hay/x", "y", 0600));
}

TEST(Sistema, ArranqueSeEscribeYSeQuitaEnLaCarpetaAutostart) {
  Temporal t;
  Variable xdg("XDG_CONFIG_HOME", t.ruta().c_str());
  std::string entrada = t.ruta() + "/autostart/forjadex-conector.desktop";

  ASSERT_FALSE(ponerArranque(true));
  auto programa = rutaPrograma();
  ASSERT_TRUE(programa);
  EXPECT_EQ(leer(entrada), entradaArranque(*programa));
  ASSERT_FALSE(ponerArranque(true));  // twice leaves one entry
  EXPECT_EQ(leer(entrada), entradaArranque(*programa));

  EXPECT_FALSE(ponerArranque(false));
  EXPECT_FALSE(fs::exists(entrada));
  EXPECT_FALSE(ponerArranque(false));  // missing is no error
}

// The children of this process that have ended but were not reaped.
int zombis() {
  int n = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string linea;
    if (!std::getline(f, linea)) continue;
    auto cierre = linea.rfind(')');
    if (cierre == std::string::npos) continue;
    std::istringstream resto(linea.substr(cierre + 2));
    char estado;
    int padre;
    resto >> estado >> padre;
    if (padre == getpid() && estado == 'Z') ++n;
  }
  closedir(d);
  return n;
}

TEST(Sistema, AbrirNavegadorPasaLaDireccionComoUnSoloArgumentoSinShell) {
  Temporal t;
  std::string registro = t.ruta() + "/abiertos";
  {
    std::ofstream s(t.ruta() + "/xdg-open");
    s << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << registro << "'\n";
  }
  chmod((t.ruta() + "/xdg-open").c_str(), 0755);
  std::string path = t.ruta() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  Variable v("PATH", path.c_str());

  const std::string url = "http://localhost:7731/?a=1;touch x&b=$(id) 'c'";
  auto inicio = std::chrono::steady_clock::now();
  abrirNavegador(url);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);  // not waited for
  while (leer(registro).empty() && std::chrono::steady_clock::now() - inicio < 10s)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(leer(registro), "1|" + url + "\n");

  while (zombis() > 0 && std::chrono::steady_clock::now() - inicio < 10s)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(zombis(), 0);
}

}  // namespace
}  // namespace fjdx::sistema
