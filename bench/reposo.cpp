// Footprint of an idle connector: the real program, started with no printers
// and nobody signed in, in a temporary home; after it settles, its resident
// memory and thread count are read from /proc. Goals: under 8 MiB resident
// and at most 4 threads.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

// A value of /proc/<pid>/status ("VmRSS:", "Threads:"), in its own unit.
long leerEstado(pid_t pid, const std::string& clave) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string linea;
  while (std::getline(f, linea))
    if (linea.rfind(clave, 0) == 0) return std::atol(linea.c_str() + clave.size());
  return -1;
}

void BM_ConectorEnReposo(benchmark::State& st) {
  namespace fs = std::filesystem;
  fs::path casa = fs::temp_directory_path() / ("fjdx-reposo-" + std::to_string(getpid()));
  fs::create_directories(casa / "config");
  setenv("HOME", casa.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (casa / "config").c_str(), 1);
  setenv("FJDX_SERVICIO", "1", 1);  // leave the real desktop's autostart alone
  long rss = 0, hilos = 0;
  for (auto _ : st) {
    std::string puerto = "--puerto=" + std::to_string(20000 + getpid() % 20000);
    const char* args[] = {CONECTOR_BIN, "--oculto", puerto.c_str(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, CONECTOR_BIN, nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
      st.SkipWithError("no se pudo arrancar el conector");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    rss = leerEstado(pid, "VmRSS:");
    hilos = leerEstado(pid, "Threads:");
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  fs::remove_all(casa);
  st.counters["rss_KiB"] = double(rss);
  st.counters["hilos"] = double(hilos);
}
BENCHMARK(BM_ConectorEnReposo)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
