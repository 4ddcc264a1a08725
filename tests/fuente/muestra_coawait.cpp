// Cases for temporales_coawait.py: every line ending in the mark must be
// reported and no other ("ARRIBA": the co_await is on the line above).
// Never compiled.
awaitable<void> muestra() {
  co_await sondeo(ctx, t, std::move(alEstado), [this](Ctx c) { return leer(c); });  // MAL
  co_await cliente.hacer(ctx, {"GET", url});  // MAL
  co_await d->Run(ctx,
                  [x](Estado e) -> awaitable<void> { co_return; });  // MAL ARRIBA
  auto r = co_await f(ctx, std::vector<int>{1, 2});  // MAL
  if (Error e = co_await cli->enviar(ctx, v[0], m[i](2))) {
    co_return;
  }
  while (co_await espera(ctx, d)) { seguir(); }
  Lectura lectura = [this](Ctx c) { return leer(c); };
  co_await sondeo(ctx, t, std::move(alEstado), std::move(lectura));
  co_await f(ctx, "un [texto] {con} llaves", 'x');
  co_await f(ctx, R"([raw] {text})");
  auto [estado, err] = tls ? co_await a(ctx, x) : co_await b(ctx, x);  // MAL
  bool b = t.esperar ? co_await t.esperar(ctx, p) : false;
  std::string s = x ? "a" : "b";
  co_await f(ctx, x ? ns::g(x) : ns::h(x));
  co_await g(ctx);  /* co_await h([x] {}); */
  // co_await h([x] {});
  int n = 1'000; co_await g(ctx, n);
}
