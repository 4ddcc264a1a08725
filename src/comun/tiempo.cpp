#include "comun/tiempo.hpp"

#include <ctime>

namespace fjdx {

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string horaLocal(const char* formato) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char b[64];
  std::size_t n = std::strftime(b, sizeof b, formato, &local);
  return std::string(b, n);
}

}  // namespace fjdx
