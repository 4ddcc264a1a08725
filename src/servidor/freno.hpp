#pragma once
// Freno: the brake on guessing the access code from the network.
//
// A six-digit code falls to a patient guesser unless wrong guesses cost
// time. Each address (an IPv6 address counts by its /64, since one device
// can use any address of its prefix) may make a few wrong guesses; after
// that every request that needs the code is refused unjudged for a while,
// longer each time the address goes on guessing. Sending the same wrong code
// again is not a new guess: a page left open with a mistyped code keeps
// asking with it and must not lock its owner out. The right code clears the
// address's record. The table is bounded: stale records are forgotten, and
// when it is full the record with the oldest wrong guess gives way.
//
// Safe from any thread; never blocks on I/O.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fjdx {

class Freno {
 public:
  using Reloj = std::chrono::steady_clock;
  struct Opciones {
    int fallos = 5;                              // wrong guesses allowed before the first pause
    std::chrono::seconds pausa{60};              // the first pause; each later one doubles
    std::chrono::seconds maxPausa{15 * 60};
    std::chrono::seconds olvido{30 * 60};        // a record without a wrong guess for this long goes
    std::size_t maxDirecciones = 4096;
  };
  Freno() = default;
  explicit Freno(Opciones o) : o_(o) {}

  // How long `direccion` must still wait (zero: it may try).
  std::chrono::seconds espera(std::string_view direccion, Reloj::time_point ahora);
  // A wrong code from `direccion`.
  void fallo(std::string_view direccion, std::string_view codigo, Reloj::time_point ahora);
  // The right code from `direccion`.
  void acierto(std::string_view direccion);
  std::size_t direcciones() const;

  // The key an address is counted under: an IPv6 address by its /64.
  static std::string clave(std::string_view direccion);

 private:
  struct Registro {
    int fallos = 0;
    std::size_t ultimo = 0;  // hash of the last wrong code
    Reloj::time_point cuando{};
    Reloj::time_point hasta{};
  };
  void hacerSitio(Reloj::time_point ahora);

  Opciones o_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Registro> tabla_;
};

}  // namespace fjdx
