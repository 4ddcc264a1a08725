// Desktop operations on Linux: XDG folders, xdg-open, an XDG autostart entry
// and a systemd service. Programs are started directly (posix_spawn, no
// shell), so no text from the user or the network is ever read as a command.
#include <fcntl.h>
#include <ifaddrs.h>
#include <locale.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wctype.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "sistema/sistema.hpp"
#include "sistema/unidad.hpp"

extern char** environ;

namespace fjdx::sistema {

namespace {

std::string variable(const char* nombre) {
  const char* v = std::getenv(nombre);
  return v ? std::string(v) : std::string();
}

Error errorSistema(const std::string& que, int num) {
  return Error::nuevo(que + ": " + std::strerror(num));
}

// Starts `args[0]` (looked up on PATH) with the rest as its arguments. The
// child gets the default signal dispositions back (we ignore SIGPIPE) and,
// with `silencio`, /dev/null for its standard streams.
Res<pid_t> lanzar(const std::vector<std::string>& args, bool silencio) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t acciones;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&acciones);
  posix_spawnattr_init(&attr);
  if (silencio) {
    posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&acciones, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&acciones, 2, "/dev/null", O_WRONLY, 0);
  }
  sigset_t por_defecto, vacio;
  sigemptyset(&por_defecto);
  sigaddset(&por_defecto, SIGPIPE);
  sigemptyset(&vacio);
  posix_spawnattr_setsigdefault(&attr, &por_defecto);
  posix_spawnattr_setsigmask(&attr, &vacio);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  int r = posix_spawnp(&pid, argv[0], &acciones, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&attr);
  if (r != 0) return falla(errorSistema("no se pudo ejecutar " + args[0], r));
  return pid;
}

int esperarHijo(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return st;
}

// Runs a tool to its end, with the caller's standard streams, and turns a
// failure into an error naming the command.
Error ejecutar(const std::vector<std::string>& args) {
  std::string orden;
  for (const auto& a : args) orden += (orden.empty() ? "" : " ") + a;
  auto pid = lanzar(args, false);
  if (!pid) return pid.error();
  int st = esperarHijo(*pid);
  if (st < 0) return Error::nuevo("no se pudo esperar a «" + orden + "»");
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  if (WIFSIGNALED(st))
    return Error::nuevo("«" + orden + "» terminó por la señal " + std::to_string(WTERMSIG(st)));
  return Error::nuevo("«" + orden + "» terminó con el estado " + std::to_string(WEXITSTATUS(st)));
}

// Creates a folder and its missing parents (0700), every prefix that ends at
// a "/" and then the whole path, parents first. The folders it makes belong
// to `uid`:`gid` (the service's user, when we run as root).
Error crearCarpetaDe(const std::string& ruta, uid_t uid, gid_t gid) {
  for (std::size_t i = 1; i <= ruta.size(); ++i) {
    if (i < ruta.size() && ruta[i] != '/') continue;
    std::string parte = ruta.substr(0, i);
    if (mkdir(parte.c_str(), 0700) == 0) {
      if (chown(parte.c_str(), uid, gid) != 0)
        return errorSistema("no se pudo dar la carpeta " + parte + " a su usuario", errno);
      continue;
    }
    int e = errno;
    struct stat st {};
    if (e == EEXIST && stat(parte.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (e == EEXIST) e = ENOTDIR;
    return errorSistema("no se pudo crear la carpeta " + parte, e);
  }
  return {};
}

std::string carpetaAutostart() {
  std::string base = carpetaConfig();
  return base.empty() ? std::string() : base + "/autostart";
}

}  // namespace

const char* nombre() { return "linux"; }

std::string carpetaPersonal() {
  std::string home = variable("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string carpetaConfig() {
  // A relative $XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  std::string xdg = variable("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = carpetaPersonal();
  return home.empty() ? std::string() : home + "/.config";
}

Res<std::string> rutaPrograma() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return falla(errorSistema("no encuentro la ruta del programa", errno));
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

void abrirNavegador(const std::string& url) {
  auto pid = lanzar({"xdg-open", url}, true);
  if (!pid) return;
  // Not waited for, but reaped, so no zombie is left per opening.
  try {
    std::thread([p = *pid] { esperarHijo(p); }).detach();
  } catch (...) {
    // No thread to spare: the child stays a zombie until we exit.
  }
}

Error ponerArranque(bool on) {
  std::string carpeta = carpetaAutostart();
  if (carpeta.empty()) return Error::nuevo("no encuentro la carpeta de configuración del usuario");
  std::string ruta = carpeta + "/" + std::string(kEntradaArranque);
  if (!on) {
    if (unlink(ruta.c_str()) != 0 && errno != ENOENT)
      return errorSistema("no se pudo quitar " + ruta, errno);
    return {};
  }
  auto programa = rutaPrograma();
  if (!programa) return programa.error();
  if (auto err = crearCarpeta(carpeta)) return err;
  return escribirAtomico(ruta, entradaArranque(*programa), 0644);
}

Error instalarServicio(int puerto) {
  if (geteuid() != 0) return Error::nuevo("hace falta ejecutarlo como administrador (sudo)");
  struct stat st {};
  if (stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode))
    return Error::nuevo("este sistema no usa systemd; no puedo instalar el servicio");
  auto programa = rutaPrograma();
  if (!programa) return programa.error();

  // Run as the user who called sudo, so the configuration stays in their folder.
  std::string usuario = variable("SUDO_USER");
  if (usuario.empty()) usuario = "root";
  const passwd* pw = getpwnam(usuario.c_str());
  if (!pw || !pw->pw_dir) return Error::nuevo("no encuentro el usuario " + usuario);
  const std::string home = pw->pw_dir;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  // The service may write only this folder, so it must exist, and be the
  // user's, before the first start.
  const std::string carpeta = home + "/.config/Forjadex-Conector";
  if (auto err = crearCarpetaDe(carpeta, uid, gid)) return err;

  const std::string instancia = instanciaServicio(usuario);
  const std::string unidades = "/etc/systemd/system/";
  if (auto err = escribirAtomico(unidades + std::string(kUnidadServicio),
                                 unidadServicio(*programa, puerto), 0644))
    return err;
  // The unit allows /home/<user>/...; a home elsewhere (root's /root, a
  // server's /srv/...) gets its folder allowed by a drop-in.
  const std::string dropIn = unidades + instancia + ".d";
  if (carpeta != "/home/" + usuario + "/.config/Forjadex-Conector") {
    if (auto err = crearCarpeta(dropIn)) return err;
    chmod(dropIn.c_str(), 0755);
    if (auto err = escribirAtomico(dropIn + "/carpeta.conf", dropInCarpeta(carpeta), 0644))
      return err;
  } else {
    unlink((dropIn + "/carpeta.conf").c_str());
  }
  // Earlier versions installed one plain unit per machine; it would hold the
  // same port, so the user's instance replaces it.
  const std::string anterior = unidades + "forjadex-conector.service";
  if (access(anterior.c_str(), F_OK) == 0) {
    (void)ejecutar({"systemctl", "disable", "--now", "forjadex-conector.service"});
    unlink(anterior.c_str());
  }
  if (auto err = ejecutar({"systemctl", "daemon-reload"})) return err;
  return ejecutar({"systemctl", "enable", "--now", instancia});
}

Error carpetaEscribible(const std::string& ruta) {
  // access() answers for this process's own rights and for a read-only
  // mount (EROFS), which is what a service's sandbox gives it.
  if (access(ruta.c_str(), W_OK | X_OK) != 0)
    return errorSistema("no puedo escribir en la carpeta " + ruta, errno);
  return {};
}

Error crearCarpeta(const std::string& ruta) {
  if (ruta.empty()) return {};
  // chown to (-1, -1) changes nothing: the folders stay ours.
  return crearCarpetaDe(ruta, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
}

Error escribirAtomico(const std::string& ruta, std::string_view datos, int modo) {
  std::string tmp = ruta + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, modo);
  if (fd < 0) return errorSistema("no se pudo escribir " + tmp, errno);
  // A leftover .tmp keeps its old permissions through O_TRUNC; set ours.
  bool bien = fchmod(fd, static_cast<mode_t>(modo)) == 0;
  int e = bien ? 0 : errno;
  for (std::size_t hecho = 0; bien && hecho < datos.size();) {
    ssize_t n = write(fd, datos.data() + hecho, datos.size() - hecho);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      bien = false;
      e = n < 0 ? errno : EIO;
      break;
    }
    hecho += static_cast<std::size_t>(n);
  }
  // On disk before the rename, so a power cut leaves the old file or the new.
  if (bien && fsync(fd) != 0) bien = false, e = errno;
  if (close(fd) != 0 && bien) bien = false, e = errno;
  if (!bien) {
    unlink(tmp.c_str());
    return errorSistema("no se pudo escribir " + tmp, e);
  }
  if (rename(tmp.c_str(), ruta.c_str()) != 0) return errorSistema("no se pudo guardar " + ruta, errno);
  return {};
}

char separador() { return '/'; }

void avisarUsuario(const std::string&) {}

void prepararProceso() {
#ifdef __GLIBC__
  // Large buffers (an answer of megabytes, its decoded text) get pages of
  // their own and give them back when freed. Left to itself, glibc raises
  // this threshold after the first such buffer, and the memory of one large
  // answer then stays with the program for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
  // A closed standard output (the terminal went away) must not end an
  // always-on program; writes to it then just fail.
  signal(SIGPIPE, SIG_IGN);
}

// Here the session's end and a service's stop come as SIGTERM (and SIGINT
// from a terminal), which wait on descriptorDeParada().
void alPedirParada(std::function<void()>) {}

int descriptorDeParada() {
  sigset_t paradas;
  sigemptyset(&paradas);
  sigaddset(&paradas, SIGINT);
  sigaddset(&paradas, SIGTERM);
  // Blocked first, so that a signal between the two calls waits for the
  // descriptor too: a signalfd also reads what was pending before it.
  if (pthread_sigmask(SIG_BLOCK, &paradas, nullptr) != 0) return -1;
  int fd = signalfd(-1, &paradas, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) pthread_sigmask(SIG_UNBLOCK, &paradas, nullptr);
  return fd;
}

std::string leerParada(int fd) {
  signalfd_siginfo info{};
  ssize_t n;
  do n = read(fd, &info, sizeof info);
  while (n < 0 && errno == EINTR);
  const int senal = n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : SIGTERM;
  return "Señal " + std::to_string(senal) + " recibida";
}

bool ajustesTLSDelSistema() { return true; }

std::vector<std::string> raicesDelSistema() { return {}; }

bool bytesAleatorios(unsigned char* b, std::size_t n) {
  std::size_t hecho = 0;
  while (hecho < n) {
    ssize_t r = getrandom(b + hecho, n - hecho, 0);
    if (r > 0)
      hecho += static_cast<std::size_t>(r);
    else if (r < 0 && errno != EINTR)
      return false;
  }
  return true;
}

std::vector<std::array<std::uint8_t, 4>> direccionesIPv4() {
  std::vector<std::array<std::uint8_t, 4>> r;
  ifaddrs* lista = nullptr;
  if (getifaddrs(&lista) != 0) return r;
  // One entry per address, interfaces in the system's order; each entry
  // carries its interface's flags. An entry without a mask is not an
  // interface network address (the link-layer entries).
  for (ifaddrs* i = lista; i; i = i->ifa_next) {
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    std::array<std::uint8_t, 4> ip{};
    if (i->ifa_addr->sa_family == AF_INET) {
      std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      // An IPv4-mapped address: ten zero bytes, two 0xff bytes, the address.
      const auto* b = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr;
      static constexpr std::uint8_t prefijo[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(b, prefijo, 12) != 0) continue;
      std::memcpy(ip.data(), b + 12, 4);
    } else {
      continue;
    }
    r.push_back(ip);
  }
  freeifaddrs(lista);
  return r;
}

std::optional<char32_t> mayusculaUnicode(char32_t cp) {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (!loc) return std::nullopt;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
}

std::tm horaUTC(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::tm horaLocal(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

Error puertoPropio(std::uintptr_t socket) {
  // A port with a live listener stays taken; connections of an earlier run
  // in TIME_WAIT do not keep a restarted program from it.
  int uno = 1;
  if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno) != 0)
    return errorSistema("setsockopt", errno);
  return {};
}

bool Anexo::abrir(const std::string& ruta, std::uint64_t tope) {
  int fd = ::open(ruta.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > tope) {
    if (ftruncate(fd, 0) != 0) {
      // Could not empty it: appending still works.
    }
  }
  cerrar();
  h_ = fd;
  return true;
}

void Anexo::escribir(std::string_view datos) {
  if (h_ == kNinguno) return;
  for (std::size_t hecho = 0; hecho < datos.size();) {
    ssize_t n = ::write(static_cast<int>(h_), datos.data() + hecho, datos.size() - hecho);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    hecho += static_cast<std::size_t>(n);
  }
}

void Anexo::cerrar() {
  if (h_ != kNinguno) ::close(static_cast<int>(h_));
  h_ = kNinguno;
}

}  // namespace fjdx::sistema
