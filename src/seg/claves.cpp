/*
 * A list kept in order of use holds the code and key pairs, and a map from code to list position
 * finds them without a scan. Lookups and stores move their entry to the front, so eviction takes
 * from the back. Both containers change together under one mutex.
 */
#include "seg/claves.hpp"

#include <openssl/crypto.h>

namespace fjdx {

namespace {

void borrar(std::string& clave) {
  if (!clave.empty()) OPENSSL_cleanse(clave.data(), clave.size());
}

}  // namespace

std::optional<std::string> ClavesSeguimiento::buscar(const std::string& codigo) {
  std::lock_guard l(mu);
  auto it = porCodigo_.find(codigo);
  if (it == porCodigo_.end()) return std::nullopt;
  orden_.splice(orden_.begin(), orden_, it->second);
  return it->second->second;
}

void ClavesSeguimiento::guardar(const std::string& codigo, std::string clave) {
  std::lock_guard l(mu);
  if (capacidad_ == 0) {
    borrar(clave);
    return;
  }
  if (auto it = porCodigo_.find(codigo); it != porCodigo_.end()) {
    borrar(it->second->second);
    it->second->second = std::move(clave);
    orden_.splice(orden_.begin(), orden_, it->second);
    return;
  }
  orden_.emplace_front(codigo, std::move(clave));
  porCodigo_[codigo] = orden_.begin();
  while (orden_.size() > capacidad_) {
    borrar(orden_.back().second);
    // The map entry goes first, because its code is read from the node that pop_back destroys.
    porCodigo_.erase(orden_.back().first);
    orden_.pop_back();
  }
}

void ClavesSeguimiento::olvidar() {
  std::lock_guard l(mu);
  for (auto& e : orden_) borrar(e.second);
  orden_.clear();
  porCodigo_.clear();
}

std::size_t ClavesSeguimiento::cuantas() const {
  std::lock_guard l(mu);
  return orden_.size();
}

}  // namespace fjdx
