/*
 * Turns clock times into text with strftime, over a std::tm that sistema fills.
 */
#include "comun/tiempo.hpp"

#include <ctime>

#include "sistema/sistema.hpp"

namespace fjdx {

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm = sistema::horaUTC(s);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string horaLocal(const char* formato) {
  std::time_t t = std::time(nullptr);
  std::tm local = sistema::horaLocal(t);
  char b[64];
  std::size_t n = std::strftime(b, sizeof b, formato, &local);
  // When the text does not fit in b, n is 0 and b's contents are unspecified, so building from n
  // gives an empty string.
  return std::string(b, n);
}

}  // namespace fjdx
