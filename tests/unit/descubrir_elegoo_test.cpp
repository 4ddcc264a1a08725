// The Elegoo identity probe against a UDP peer on 127.0.0.1 (udp_falso.hpp).
#include <gtest/gtest.h>

#include "descubrir/elegoo.hpp"
#include "drivers/elegoo.hpp"
#include "udp_falso.hpp"
#include "util.hpp"

namespace fjdx {
namespace {

using namespace std::chrono_literals;

TEST(ElegooPreguntar, Respuestas) {
  struct Caso {
    std::vector<std::string> respuestas;
    std::vector<Json> esperado;
  } casos[] = {
      // Not JSON, then a valid reply: the first valid one ends the probe of
      // one printer, and its empty address becomes the sender's.
      {{"no es JSON", R"({"Data":{"MainboardID":"A1","MainboardIP":"","Name":"Taller"}})",
        R"({"Data":{"MainboardID":"B2"}})"},
       {Json::parse(R"({"MainboardID":"A1","MainboardIP":"127.0.0.1","Name":"Taller"})")}},
      // Not an object, then an object without "Data": an empty one with the sender's address.
      {{"[1,2]", R"({"Id":"x"})"}, {Json::parse(R"({"MainboardIP":"127.0.0.1"})")}},
      // An address the printer gives is kept, whatever the sender.
      {{R"({"Data":{"MainboardIP":"10.1.2.3","MainboardID":7}})"},
       {Json::parse(R"({"MainboardIP":"10.1.2.3","MainboardID":7})")}},
      // Nobody answers: no replies and no error, once the limit passed.
      {{}, {}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.respuestas.empty() ? "sin respuesta" : c.respuestas.front());
    asio::io_context ioc;
    auto par = prueba::UdpFalso::iniciar(ioc, c.respuestas);
    auto r = prueba::correr(ioc, elegooPreguntar(Contexto::raiz(ioc), "127.0.0.1:" + std::to_string(par->puerto()), 300ms));
    ASSERT_TRUE(r) << r.error().texto();
    EXPECT_EQ(*r, c.esperado);
    EXPECT_EQ(par->recibidos, (std::vector<std::string>{"M99999"}));
  }
}

TEST(ElegooPreguntar, DestinoQueNoSirveEsError) {
  asio::io_context ioc;
  auto r = prueba::correr(ioc, elegooPreguntar(Contexto::raiz(ioc), "127.0.0.1", 300ms));
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace fjdx
