#pragma once
// ClavesSeguimiento: the tracking-record keys already derived, by order code.
//
// A record's key depends only on its order's code, and deriving it takes
// 60,000 rounds of PBKDF2; with the key kept, resealing an order costs one
// AES-GCM encryption. The cache holds the keys of the last `capacidad` codes
// used (the least recently used is dropped first) and olvidar() drops them
// all (sign-out: the cache belongs to the signed-in account). A key is wiped
// from memory when it is dropped. Thread-safe.
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace fjdx {

class ClavesSeguimiento {
 public:
  explicit ClavesSeguimiento(std::size_t capacidad = 256) : capacidad_(capacidad) {}
  ~ClavesSeguimiento() { olvidar(); }
  ClavesSeguimiento(const ClavesSeguimiento&) = delete;
  ClavesSeguimiento& operator=(const ClavesSeguimiento&) = delete;

  // The code's key, if it is kept; it becomes the most recently used.
  std::optional<std::string> buscar(const std::string& codigo);
  // Keeps the code's key, dropping the least recently used beyond capacity.
  void guardar(const std::string& codigo, std::string clave);
  void olvidar();
  std::size_t cuantas() const;

 private:
  using Entrada = std::pair<std::string, std::string>;  // code, key
  std::size_t capacidad_;
  mutable std::mutex mu;
  std::list<Entrada> orden_;  // front: the most recently used
  std::unordered_map<std::string, std::list<Entrada>::iterator> porCodigo_;
};

}  // namespace fjdx
