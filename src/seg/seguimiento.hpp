#pragma once
// The customer's tracking record: what a customer may see of an order,
// encrypted with a key derived from the order's tracking code, so that only
// someone who knows the code can read it and the stored row does not show
// which order it belongs to. The site's tracking page derives the same id and
// key, so the prefixes, iteration count, cipher and encodings are shared with
// it and must not change.
//
// All functions are pure except segSellar (fresh random nonce) and the
// default time in camposCliente. Thread-safe.
#include <string>
#include <string_view>

#include "comun/json.hpp"

namespace fjdx {

// The customer record (16 keys) of an order document.
JsonO camposCliente(const Json& pedido);
// The order's pieces as [{"n","t","h"}]; null when none remains.
Json normPiezas(const Json& piezas);
// The order's progress per cent, 0..100.
double pctPedido(const Json& pedido);
// The print in progress as the customer sees it, or null.
Json impCliente(const Json& impresion);
// The record's id: 24 lower-case hex characters from SHA-256("trk5q-nx:" + code).
std::string segID(std::string_view codigo);
// PBKDF2-HMAC-SHA-256(code, "trk5q-mzwv:" + id, 60000 iterations, 32 bytes).
Res<std::string> segClave(std::string_view codigo, std::string_view id);
// AES-256-GCM of the record's JSON under `clave` with a 12-byte nonce.
struct Sellado {
  std::string id;  // segID
  std::string iv;  // Base64 of the nonce (16 characters)
  std::string ct;  // Base64 of ciphertext + 16-byte tag
};
Res<Sellado> segCifrar(std::string_view id, std::string_view clave, const JsonO& registro);
// segID, segClave and segCifrar in one.
Res<Sellado> segSellar(std::string_view codigo, const JsonO& registro);

// Standard Base64 with padding.
std::string base64(std::string_view bytes);
// The last n entries of a list (all when fewer); empty for a non-list.
Json ultimos(const Json& lista, std::size_t n);

}  // namespace fjdx
