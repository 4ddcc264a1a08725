#pragma once
// NubeAPI: how the connector engine reaches the workshop's site. The site
// client (Nube) implements it; tests put a fake in its place.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "comun/json.hpp"
#include "red/contexto.hpp"

namespace fjdx {

class NubeAPI {
 public:
  virtual ~NubeAPI() = default;
  // The document's data (an object); nullopt when there is no such document.
  virtual asio::awaitable<Res<std::optional<Json>>> GetDoc(Ctx ctx, std::string id) = 0;
  // Stores `v` as the document's data (insert or replace).
  virtual asio::awaitable<Error> PutDoc(Ctx ctx, std::string id, Json v) = 0;
  // Writes the customer's encrypted tracking record for an order document.
  virtual asio::awaitable<Error> Sellar(Ctx ctx, Json pedido) = 0;
};

}  // namespace fjdx
