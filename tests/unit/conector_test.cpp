#include <gtest/gtest.h>

#include "conector/conector.hpp"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "red/espera.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;

// The site as the engine sees it, in memory; every call is recorded.
struct NubeAPIFalsa : NubeAPI {
  std::vector<EstadoImpresora> puestos;
  Plan plan;
  int lecturasPlan = 0;
  std::vector<std::pair<std::string, AvancePedido>> avances;
  ResultadoPedido resultadoPedido;
  bool fallaPut = false;
  Duracion demoraPlan{};  // each read of the plan takes this long
  asio::awaitable<Error> SubirEstado(Ctx, EstadoImpresora e) override {
    if (fallaPut) co_return Error::http(500);
    puestos.push_back(std::move(e));
    co_return Error();
  }
  asio::awaitable<Res<Plan>> LeerPlan(Ctx ctx) override {
    ++lecturasPlan;
    if (demoraPlan > Duracion::zero()) co_await espera(ctx, demoraPlan);
    co_return plan;
  }
  asio::awaitable<ResultadoPedido> ActualizarPedido(Ctx, std::string pedido, AvancePedido a) override {
    avances.emplace_back(std::move(pedido), std::move(a));
    co_return resultadoPedido;
  }
  asio::awaitable<Res<std::vector<ImpresoraTaller>>> ImpresorasTaller(Ctx) override {
    co_return std::vector<ImpresoraTaller>{};
  }
  int subidas(const std::string& id) const {
    int n = 0;
    for (const auto& e : puestos) n += e.imp == id;
    return n;
  }
};

struct Motor : ::testing::Test {
  asio::io_context ioc;
  Ctx ctx = Contexto::hijo(Contexto::raiz(ioc));
  std::shared_ptr<NubeAPIFalsa> nube = std::make_shared<NubeAPIFalsa>();
  std::vector<std::string> logs;
  std::vector<Aviso> avisos;
  Reloj::time_point t = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 14h + 5min + 9s;
  std::shared_ptr<Conector> con;
  ImpCfg voron{.ID = "7", .Nombre = "Voron", .Tipo = "klipper", .IP = "10.0.0.2"};

  void SetUp() override {
    con = NuevoConector(
        ioc, nube,
        [this](Ctx, Aviso a) -> asio::awaitable<Error> {
          avisos.push_back(a);
          co_return Error();
        },
        [this](const std::string& m) { logs.push_back(m); }, enlaceProduccion("https://mi.taller/"));
    con->ahora = [this] { return t; };
  }
  void recibir(Estado e, Reloj::duration despues = 0s) {
    t += despues;
    prueba::correr(ioc, con->recibir(ctx, voron, std::move(e)));
  }
  static Estado est(const char* estado, double pct = 0, std::string archivo = "", std::string error = "") {
    return Estado{.Estado = estado, .Pct = pct, .Archivo = archivo, .Error = error};
  }
};

TEST_F(Motor, PrimerEstadoSeSubeYSeAnunciaSinAviso) {
  const Estado idle{"idle", 0, 0, "", 0, 0, 21, 20, ""};
  recibir(idle);
  ASSERT_EQ(nube->puestos.size(), 1u);
  const EstadoImpresora& d = nube->puestos[0];
  EXPECT_EQ(d.imp, "7");
  EXPECT_EQ(d.tipo, "klipper");
  EXPECT_EQ(d.estado, idle);
  EXPECT_EQ(d.cuando, t);
  EXPECT_EQ(logs, (std::vector<std::string>{"Voron: conectada (parada)"}));
  EXPECT_TRUE(avisos.empty());
  ASSERT_TRUE(con->Estado("7"));
  EXPECT_EQ(con->Estado("7")->Estado, "idle");
  EXPECT_FALSE(con->Estado("8"));
}

TEST_F(Motor, TransicionesYSusAvisos) {
  struct Caso {
    std::vector<Estado> secuencia;
    std::vector<std::string> logs;
    std::string texto;  // of the one notification expected, "" for none
    int prioridad;
  } casos[] = {
      {{est("printing", 50, "caja.gcode"), est("finish", 100, "caja.gcode")},
       {"Voron: conectada (imprimiendo)", "✅ Voron ha terminado"},
       "caja.gcode. Retírala y márcala como terminada en «Hoy».", 4},
      {{est("printing"), est("failed", 0, "", "Move out of range")},
       {"Voron: conectada (imprimiendo)", "❌ Voron ha fallado"},
       "la impresión no ha terminado bien. Cuando puedas, en «Hoy» pulsa «Ha fallado» y vuelve a la cola. "
       "(Move out of range)", 5},
      {{est("printing"), est("paused", 0, "tapa.gcode")},
       {"Voron: conectada (imprimiendo)", "⏸ Voron está en pausa"},
       "tapa.gcode. Puede ser fin de filamento, un atasco o que la hayas pausado tú.", 4},
      {{est("offline", 0, "", "No llego"), est("finish")}, {"Voron: conectada (terminada)"}, "", 0},
      {{est("printing"), est("offline", 0, "", "No llego a la impresora.")},
       {"Voron: conectada (imprimiendo)", "Voron: sin conexión. No llego a la impresora."}, "", 0},
      {{est("offline")}, {}, "", 0},
      {{est("printing"), est("idle")}, {"Voron: conectada (imprimiendo)"}, "", 0},
  };
  for (const auto& c : casos) {
    logs.clear();
    avisos.clear();
    con->Arrancar({});  // a new run starts with no records
    ctx = Contexto::hijo(Contexto::raiz(ioc));
    for (const auto& e : c.secuencia) recibir(e, 1s);
    EXPECT_EQ(logs, c.logs);
    if (c.texto.empty()) {
      EXPECT_TRUE(avisos.empty());
    } else {
      ASSERT_EQ(avisos.size(), 1u);
      EXPECT_EQ(avisos[0].Texto, c.texto);
      EXPECT_EQ(avisos[0].Prioridad, c.prioridad);
      EXPECT_EQ(avisos[0].Click, "https://mi.taller/app.html#prod");
    }
  }
}

TEST_F(Motor, SubidasPorCambioProgresoYTiempo) {
  // Each step: the status's progress, the seconds since the step before, and
  // whether it is uploaded. Progress is compared with the status just before.
  struct Paso { double pct; int segundos; bool sube; } pasos[] = {
      {40, 0, true},      // first status
      {41.9, 20, false},  // 1.9 points
      {43.9, 1, true},    // 2 points, 21 s since the upload
      {46.5, 14, false},  // 2.6 points, but only 14 s since the upload
      {48.6, 2, true},    // 2.1 points, 16 s
      {49.6, 10, false}, {50.6, 10, false}, {51.6, 10, false},  // a creep of one point
      {52.6, 10, false}, {53.6, 10, false}, {54.6, 10, false},  // … 60 s, not more
      {55.6, 1, true},    // 61 s since the upload
  };
  int esperadas = 0;
  for (const auto& p : pasos) {
    recibir(est("printing", p.pct), std::chrono::seconds(p.segundos));
    esperadas += p.sube;
    EXPECT_EQ(nube->subidas("7"), esperadas) << p.pct;
  }
}

TEST_F(Motor, SubidaFallidaSeRepiteConElSiguienteEstado) {
  nube->fallaPut = true;
  recibir(est("idle"));
  EXPECT_EQ(logs.front(), "No se pudo subir el estado de Voron: HTTP 500");
  nube->fallaPut = false;
  recibir(est("idle"), 1s);
  EXPECT_EQ(nube->subidas("7"), 1);
}

TEST_F(Motor, PedidoEnFabricacionSeActualiza) {
  nube->plan = {{"7", {"p-1", "3 × caja"}}, {"8", {"p-2", "1 × tapa"}}};
  recibir(est("printing", 40));
  ASSERT_EQ(nube->avances.size(), 1u);
  EXPECT_EQ(nube->avances[0].first, "p-1");
  const AvancePedido& a = nube->avances[0].second;
  EXPECT_EQ(a.imp, "7");
  EXPECT_EQ(a.impNombre, "Voron");
  EXPECT_EQ(a.pieza, "3 × caja");
  EXPECT_EQ(a.pct, 40.0);
  EXPECT_EQ(a.cuando, t);

  recibir(est("printing", 41), 100s);  // unchanged and within 180 s: no order update
  EXPECT_EQ(nube->avances.size(), 1u);
  recibir(est("printing", 42), 81s);
  EXPECT_EQ(nube->avances.size(), 2u);
  recibir(est("idle"), 1s);  // not producing: no update
  EXPECT_EQ(nube->avances.size(), 2u);

  recibir(est("printing", 97), 1s);
  recibir(est("finish", 97), 1s);  // a change: updated at once, as done
  ASSERT_EQ(nube->avances.size(), 4u);
  EXPECT_EQ(nube->avances[3].second.pct, 100.0);
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0].Texto, "3 × caja. Retírala y márcala como terminada en «Hoy».");

  // Only a tracking record that could not be written is worth a log line.
  struct Caso { ResultadoPedido r; std::vector<std::string> logs; } casos[] = {
      {{Error::http(500), {}}, {}},
      {{{}, Error::nuevo("row-level security")}, {"No se pudo actualizar la página del cliente: row-level security"}},
  };
  for (const auto& c : casos) {
    nube->resultadoPedido = c.r;
    logs.clear();
    recibir(est("printing", 1), 181s);
    EXPECT_EQ(logs, c.logs);
  }
}

TEST_F(Motor, PiezaSinPedido) {
  nube->plan = {{"7", {"", "2 × tapa"}}};
  recibir(est("printing"));
  recibir(est("paused"), 1s);
  EXPECT_TRUE(nube->avances.empty());
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0].Texto, "2 × tapa. Puede ser fin de filamento, un atasco o que la hayas pausado tú.");
}

TEST_F(Motor, ElPlanSeLeeUnaVezPorMinuto) {
  nube->plan = {{"8", {"p-1", "1 × x"}}};
  EXPECT_FALSE(prueba::correr(ioc, con->planDe(ctx, "7")));
  EXPECT_EQ(prueba::correr(ioc, con->planDe(ctx, "8")), (EntradaPlan{"p-1", "1 × x"}));
  t += 59s;
  (void)prueba::correr(ioc, con->planDe(ctx, "7"));
  EXPECT_EQ(nube->lecturasPlan, 1);
  t += 2s;
  (void)prueba::correr(ioc, con->planDe(ctx, "7"));
  EXPECT_EQ(nube->lecturasPlan, 2);
  recibir(est("idle"));  // a change of state reads it afresh
  EXPECT_EQ(nube->lecturasPlan, 3);
}

TEST_F(Motor, LasLecturasDelPlanALaVezSeComparten) {
  nube->plan = {{"7", {"p-1", "1 × x"}}};
  nube->demoraPlan = 50ms;
  int hechas = 0, conPlan = 0;
  auto pedir = [&] {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto p = co_await con->planDe(ctx, "7");
          ++hechas;
          conPlan += p.has_value();
        },
        asio::detached);
  };
  auto esperarHechas = [&](int n) {
    ioc.restart();
    auto fin = std::chrono::steady_clock::now() + 10s;
    while (hechas < n && std::chrono::steady_clock::now() < fin) ioc.run_one_for(20ms);
  };
  auto lecturas = [&] { return nube->lecturasPlan; };
  for (int i = 0; i < 5; ++i) pedir();
  esperarHechas(5);
  EXPECT_EQ(conPlan, 5);
  EXPECT_EQ(lecturas(), 1);

  // A change of state during a read asks for a read of its own, and the
  // read that began before it does not count as fresh.
  t += 61s;
  pedir();
  ioc.restart();
  ioc.poll();  // the read is under way
  ASSERT_EQ(lecturas(), 2);
  recibir(est("printing"));
  esperarHechas(6);
  EXPECT_EQ(lecturas(), 3);
  (void)prueba::correr(ioc, con->planDe(ctx, "7"));
  EXPECT_EQ(lecturas(), 3);
}

TEST_F(Motor, NadaTrasParar) {
  ctx->cancelar();
  recibir(est("idle"));
  EXPECT_TRUE(nube->puestos.empty());
  EXPECT_TRUE(logs.empty());
  EXPECT_FALSE(con->Estado("7"));
}

// A driver that reports one status and then waits for its context.
struct DriverFalso : Driver {
  Estado e;
  explicit DriverFalso(Estado e) : e(std::move(e)) {}
  asio::awaitable<void> Run(Ctx ctx, AlEstado cb) override {
    co_await cb(e);
    asio::steady_timer t(ctx->ioc(), std::chrono::hours(1));
    auto r = ctx->alTerminar([&] { t.cancel(); });
    if (!ctx->terminado()) co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

TEST_F(Motor, ArrancarCuentaTrabajadoresYRegistraRechazos) {
  con->fabrica = [](const ImpCfg& c) -> Res<std::unique_ptr<Driver>> {
    if (c.IP.empty()) return falla("falta la IP de la impresora");
    return std::make_unique<DriverFalso>(Estado{.Estado = "idle"});
  };
  EXPECT_EQ(con->Arrancar({{.ID = "1", .Tipo = "no"}, {.ID = "2", .Tipo = ""}}), 0);
  std::vector<ImpCfg> lista = {{.ID = "1", .Nombre = "A", .Tipo = "klipper", .IP = "x"},
                               {.ID = "2", .Nombre = "B", .Tipo = "klipper"},
                               {.ID = "3", .Nombre = "C", .Tipo = "klipper", .IP = "y"}};
  EXPECT_EQ(con->Arrancar(lista), 2);
  EXPECT_EQ(logs, (std::vector<std::string>{"B: falta la IP de la impresora"}));
  prueba::correr(ioc, [&]() -> asio::awaitable<void> {
    while (!con->Estado("3")) co_await espera(ctx, 1ms);
  }());
  EXPECT_TRUE(con->Estado("1"));
  con->Arrancar({});  // a restart begins with no records
  EXPECT_FALSE(con->Estado("1"));
  con->Parar();
  con->Parar();
}

TEST_F(Motor, LatidoResubeLosCallados) {
  recibir(est("printing", 10));
  con->cadaLatido = 5ms;
  int subidas = 0;
  prueba::correr(ioc, [&]() -> asio::awaitable<void> {
    auto run = Contexto::hijo(ctx);
    asio::co_spawn(ioc, con->latido(run, {voron, {.ID = "sin-estado"}}), asio::detached);
    t += 50s;  // not more than 50 s: nothing is re-submitted
    co_await espera(ctx, 30ms);
    subidas = nube->subidas("7");
    t += 11s;  // 61 s since the upload: re-submitted and uploaded
    while (nube->subidas("7") == 1) co_await espera(ctx, 1ms);
    run->cancelar();
  }());
  EXPECT_EQ(subidas, 1);
  EXPECT_EQ(nube->subidas("7"), 2);
  EXPECT_EQ(nube->subidas("sin-estado"), 0);
}


// The heartbeat's re-uploads of many quiet printers leave one by one across
// the interval, not together: printer i of n never before (i+1)/n of the
// interval (timers never fire early, so this cannot pass by luck), and the
// first well before the interval's end.
TEST_F(Motor, LatidoRepartidoPorElIntervalo) {
  std::vector<ImpCfg> lista;
  for (int i = 0; i < 4; ++i) {
    ImpCfg c = voron;
    c.ID = "p" + std::to_string(i);
    lista.push_back(c);
    prueba::correr(ioc, con->recibir(ctx, c, est("idle")));
  }
  t += 61s;  // every printer is due
  con->cadaLatido = 400ms;
  std::vector<std::chrono::steady_clock::time_point> momentos;
  const auto inicio = std::chrono::steady_clock::now();
  prueba::correr(ioc, [&]() -> asio::awaitable<void> {
    auto run = Contexto::hijo(ctx);
    asio::co_spawn(ioc, con->latido(run, lista), asio::detached);
    std::size_t vistas = nube->puestos.size();
    while (momentos.size() < 4) {
      co_await espera(ctx, 1ms);
      for (; vistas < nube->puestos.size(); ++vistas) momentos.push_back(std::chrono::steady_clock::now());
    }
    run->cancelar();
  }());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(nube->subidas("p" + std::to_string(i)), 2);
  ASSERT_EQ(momentos.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_GE(momentos[i] - inicio, 100ms * (i + 1)) << i;
  EXPECT_LT(momentos[0] - inicio, 300ms);
}

}  // namespace
}  // namespace fjdx
