// The port scan. A feeder puts every (host, port) job on a bounded queue;
// a fixed number of workers connect; every job comes back, open or not, on a
// second bounded queue to the collector, which builds the open-port table.
// As soon as all of a host's ports have come back and one was open, the
// host's identification starts, while the scan goes on with later hosts: a
// printer's questions (up to 7 seconds for a silent Creality) then overlap
// the scan's ~11 seconds of waves instead of following them.
//
// The queues are Asio channels. A channel's close() in Boost 1.81 throws away
// the entries still buffered, so the end of a queue is an entry of its own
// (nullopt), sent after the last job: one per worker on the job queue, one on
// the result queue once every worker has ended.
#include "descubrir/escaneo.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <set>

#include "descubrir/identificar.hpp"
#include "red/grupo.hpp"
#include "red/marcar.hpp"

namespace fjdx {

namespace {

constexpr auto comoTupla = asio::as_tuple(asio::use_awaitable);

struct Obj {
  std::string ip;
  std::uint16_t puerto = 0;
  bool abierto = false;  // set by the worker
};
using Cola = asio::experimental::channel<void(boost::system::error_code, std::optional<Obj>)>;

asio::awaitable<void> trabajador(Ctx ctx, Cola& trabajos, Cola& resultados, OpcionesBusqueda::Duracion limite) {
  for (;;) {
    auto [ec, job] = co_await trabajos.async_receive(comoTupla);
    if (ec || !job) co_return;
    // Once the context has ended, jobs are drained without connecting.
    if (!ctx->terminado()) {
      Ctx intento = Contexto::conPlazo(ctx, limite);
      auto s = co_await marcar(intento, job->ip, job->puerto);
      intento->cancelar();
      if (s) {
        job->abierto = true;
        boost::system::error_code ignorado;
        s->close(ignorado);
      }
    }
    auto [er] = co_await resultados.async_send(boost::system::error_code(), std::move(job), comoTupla);
    if (er) co_return;
  }
}

asio::awaitable<void> alimentar(std::vector<std::string> hosts, std::vector<std::uint16_t> puertos,
                                int nTrabajadores, Cola& trabajos, Cola& resultados, Grupo& trabajadores) {
  for (const auto& h : hosts) {
    for (std::uint16_t p : puertos) {
      std::optional<Obj> job = Obj{h, p};
      co_await trabajos.async_send(boost::system::error_code(), std::move(job), comoTupla);
    }
  }
  for (int i = 0; i < nTrabajadores; ++i) {
    std::optional<Obj> fin;
    co_await trabajos.async_send(boost::system::error_code(), std::move(fin), comoTupla);
  }
  co_await trabajadores.esperar();
  std::optional<Obj> fin;
  co_await resultados.async_send(boost::system::error_code(), std::move(fin), comoTupla);
}

struct Hallazgos {
  std::mutex mu;
  std::vector<Encontrada> lista;
};

asio::awaitable<void> identificarHost(Ctx ctx, std::string host, std::vector<std::uint16_t> abiertos,
                                      const OpcionesBusqueda& op, Hallazgos& h) {
  auto e = co_await identificar(std::move(ctx), std::move(host), std::move(abiertos), op);
  if (!e) co_return;
  std::lock_guard lk(h.mu);
  h.lista.push_back(std::move(*e));
}

}  // namespace

std::vector<std::string> listaHosts(const std::vector<Red>& redes) {
  std::vector<std::string> hosts;
  std::set<std::string> vistos;
  for (const Red& r : redes) {
    for (int i = 1; i <= 254; ++i) {
      std::string h = std::to_string(r[0]) + "." + std::to_string(r[1]) + "." + std::to_string(r[2]) + "." +
                      std::to_string(i);
      if (vistos.insert(h).second) hosts.push_back(std::move(h));
    }
  }
  return hosts;
}

asio::awaitable<std::vector<Encontrada>> escanear(Ctx ctx, std::vector<Red> redes, const OpcionesBusqueda& op) {
  auto& ioc = ctx->ioc();
  const int n = std::max(1, op.trabajadores);
  Cola trabajos(ioc, op.cola);
  Cola resultados(ioc, op.cola);
  Grupo trabajadores(ioc);
  Grupo alimentador(ioc);
  for (int i = 0; i < n; ++i) trabajadores.lanzar(trabajador(ctx, trabajos, resultados, op.limiteConexion));
  alimentador.lanzar(alimentar(listaHosts(redes), puertosEscaneo(op), n, trabajos, resultados, trabajadores));

  // The open-port table: each host's open ports in the order they answered,
  // and how many of its jobs are still out.
  struct Host {
    std::vector<std::uint16_t> abiertos;
    std::size_t pendientes = 0;
  };
  const auto nPuertos = puertosEscaneo(op).size();
  std::map<std::string, Host> tabla;
  Hallazgos h;
  Grupo identificaciones(ioc);
  for (;;) {
    auto [ec, r] = co_await resultados.async_receive(comoTupla);
    if (ec || !r) break;
    auto [it, nuevo] = tabla.try_emplace(r->ip);
    Host& ho = it->second;
    if (nuevo) ho.pendientes = nPuertos;
    if (r->abierto) ho.abiertos.push_back(r->puerto);
    if (--ho.pendientes == 0) {
      if (!ho.abiertos.empty()) identificaciones.lanzar(identificarHost(ctx, r->ip, ho.abiertos, op, h));
      tabla.erase(it);
    }
  }
  co_await alimentador.esperar();
  co_await identificaciones.esperar();
  co_return std::move(h.lista);
}

asio::awaitable<std::vector<Encontrada>> escanear(Ctx ctx, std::vector<Red> redes) {
  return escanear(std::move(ctx), std::move(redes), opcionesBusqueda());
}

}  // namespace fjdx
