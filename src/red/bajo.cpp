/*
 * Builds step tokens and works out their verdict: each overload pairs the context whose error is
 * told with the one whose end cuts the step, and fin() checks them in that order.
 */
#include "red/bajo.hpp"

#include <boost/asio/error.hpp>

#include <string>

#include "red/fallos.hpp"

namespace fjdx {

Error BajoContexto::fin() const {
  if (ctx_->terminado()) {
    Error e = ctx_->error();
    if (!nombrar_) return e;
    return Error::envolver(std::string(paso_) + ": " + e.texto(), e);
  }
  if (corte_->terminado()) return errorDeRed(boost::asio::error::timed_out, std::string(paso_));
  return Error();
}

BajoContexto bajo(Ctx ctx) {
  // Both roles go to the same context, so no separate limit can pass and the step needs no name.
  Ctx corte = ctx;
  return BajoContexto(std::move(ctx), std::move(corte), {});
}

BajoContexto bajo(Ctx ctx, std::chrono::steady_clock::duration limite, std::string_view paso) {
  Ctx corte = Contexto::conPlazo(ctx, limite);
  return BajoContexto(std::move(ctx), std::move(corte), paso);
}

BajoContexto bajo(Ctx ctx, Ctx limite, std::string_view paso) {
  return BajoContexto(std::move(ctx), std::move(limite), paso);
}

namespace bajo_detalle {

void Corte::atar() {
  reg = b.corte()->alTerminar([this] { senal.emit(asio::cancellation_type::terminal); });
}

Corte::~Corte() = default;

}  // namespace bajo_detalle

}  // namespace fjdx
