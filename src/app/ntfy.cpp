#include "app/ntfy.hpp"

#include "red/http.hpp"

namespace fjdx {

namespace {

// Each sender keeps its own connections to its server alive for a while
// (notifications of a farm come in bunches); the answer's body is never
// looked at, so a few bytes are enough.
ClienteHTTP clienteNtfy() {
  return ClienteHTTP(std::chrono::seconds(15), 4096, Reuso{.porOrigen = 2});
}

std::string sinBarrasFinales(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string servidorNtfy(std::string_view configurado) {
  return configurado.empty() ? std::string(FJDX_NTFY_DEFECTO) : std::string(configurado);
}

std::string cuerpoNtfy(const std::string& tema, const Aviso& a) {
  Json j = Json::object();  // Json keeps its keys sorted
  j["click"] = a.Click;
  j["message"] = a.Texto;
  j["priority"] = a.Prioridad;
  j["tags"] = Json::array({"printer"});
  j["title"] = a.Titulo;
  j["topic"] = tema;
  return aTexto(j);
}

namespace {

// A free coroutine with its inputs by value: the sender's std::function may be
// gone before the returned awaitable runs.
asio::awaitable<Error> enviarAviso(ClienteHTTP cli, std::string url, std::string tema, Ctx ctx, Aviso a) {
  if (tema.empty()) co_return Error();
  PeticionHTTP p;
  p.metodo = "POST";
  p.url = std::move(url);
  p.cabeceras = {{"Content-Type", "application/json"}};
  p.cuerpo = cuerpoNtfy(tema, a);
  auto r = co_await cli.hacer(std::move(ctx), std::move(p));
  if (!r) co_return r.error();
  if (r->estado > 299) co_return Error::http(r->estado);
  co_return Error();
}

}  // namespace

Enviar ntfy(std::string tema, std::string servidor) {
  return [tema = std::move(tema), url = sinBarrasFinales(std::move(servidor)) + "/", cli = clienteNtfy()](
             Ctx ctx, Aviso a) { return enviarAviso(cli, url, tema, std::move(ctx), std::move(a)); };
}

}  // namespace fjdx
