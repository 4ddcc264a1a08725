// The connection test behind the control page's "test" button.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>

#include "drivers/mensajes.hpp"
#include "drivers/probar.hpp"
#include "red/timbre.hpp"

namespace fjdx {

namespace {

// The queue between the driver's task and the test: bounded, and a push
// never waits, so a chatty or stuck driver can never block the test.
struct Cola {
  static constexpr std::size_t kCapacidad = 8;
  explicit Cola(asio::io_context& ioc) : aviso(ioc) {}
  std::deque<Estado> estados;
  Timbre aviso;  // rung to wake the waiting test

  void poner(Estado e) {
    if (estados.size() >= kCapacidad) return;  // dropped
    acotarTextos(e);
    estados.push_back(std::move(e));
    aviso.tocar();
  }
};

asio::awaitable<void> correr(std::shared_ptr<Driver> d, Ctx ctx, std::shared_ptr<Cola> cola) {
  // Named, not a temporary inside the co_await: g++ 12 destroys such
  // temporaries twice.
  AlEstado alEstado = [cola](Estado e) -> asio::awaitable<void> {
    cola->poner(std::move(e));
    co_return;
  };
  co_await d->Run(ctx, std::move(alEstado));
}

}  // namespace

asio::awaitable<Prueba> probar(Ctx ctx, ImpCfg c, Duracion limite) {
  auto d = nuevoDriver(c);
  if (!d) co_return Prueba{Estado{}, d.error()};

  auto hijo = Contexto::conPlazo(ctx, limite);
  auto cola = std::make_shared<Cola>(hijo->ioc());
  asio::co_spawn(hijo->ioc(), correr(std::shared_ptr<Driver>(std::move(*d)), hijo, cola),
                 asio::detached);

  Estado ultimo;
  bool hayUltimo = false;
  do {
    while (!cola->estados.empty()) {
      Estado e = std::move(cola->estados.front());
      cola->estados.pop_front();
      if (e.Estado != "offline") {
        hijo->cancelar();  // stops the driver
        co_return Prueba{std::move(e), Error()};
      }
      ultimo = std::move(e);
      hayUltimo = true;
    }
  } while (co_await cola->aviso.esperar(hijo));
  hijo->cancelar();
  if (hayUltimo && !ultimo.Error.empty()) co_return Prueba{ultimo, Error::nuevo(ultimo.Error)};
  co_return Prueba{Estado{},
                   Error::nuevo("La impresora no ha contestado en 15 segundos. Revisa la IP y que "
                                "esté encendida.")};
}

}  // namespace fjdx
