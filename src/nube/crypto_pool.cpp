#include "nube/crypto_pool.hpp"

namespace fjdx {

asio::thread_pool& poolCripto() {
  // One thread is enough: derivations are rare (one per order update) and
  // short, and a single worker keeps the program's thread count fixed.
  static asio::thread_pool pool(1);
  return pool;
}

}  // namespace fjdx
