/*
 * Checks command-line parsing through tables of argument lists. analizar feeds a list to the
 * parser, and the result says how parsing ended (fin), which options were read (opciones) and what
 * to show the user (texto). Good lines must end in seguir and match a set of options built from
 * the defaults. Bad lines must end in error with a one-line reason followed by the option listing,
 * while help gives that same listing without a reason.
 */
#include "app/opciones.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fjdx {
namespace {

using Fin = AnalisisOpciones::Fin;

// The name fixed here reappears in the heading of the listing, so the tests compare against
// listadoOpciones("conector"). The arguments leave out the program name: an empty list is a call
// with no options.
AnalisisOpciones analizar(std::vector<std::string> args) { return analizarOpciones(args, "conector"); }

struct CasoBueno {
  std::vector<std::string> args;
  Opciones esperado;
};

TEST(Opciones, LeeLasFormasDeLaLineaDeOrdenes) {
  const Opciones d;  // defaults
  // Copies the defaults and applies one change, so a row states only what differs from them and
  // stays right if a default changes.
  auto con = [&](auto f) {
    Opciones o = d;
    f(o);
    return o;
  };
  // The prefix of a number picks its base: 0x1F is 16+15=31, 017 and 0o17 are 8+7=15, 0b101 is
  // 4+1=5. A single underscore between digits is skipped.
  const std::vector<CasoBueno> casos = {
      {{}, d},
      {{"-oculto"}, con([](Opciones& o) { o.oculto = true; })},
      {{"--oculto"}, con([](Opciones& o) { o.oculto = true; })},
      {{"-red", "--version"}, con([](Opciones& o) { o.red = o.version = true; })},
      {{"-instalar-servicio"}, con([](Opciones& o) { o.instalarServicio = true; })},
      {{"-oculto=false"}, d},
      {{"-oculto=0"}, d},
      {{"-oculto=F"}, d},
      {{"-oculto=TRUE"}, con([](Opciones& o) { o.oculto = true; })},
      {{"-oculto=t"}, con([](Opciones& o) { o.oculto = true; })},
      {{"-oculto", "-oculto=False"}, d},  // the last one wins
      {{"-puerto", "8080"}, con([](Opciones& o) { o.puerto = 8080; })},
      {{"--puerto=8080"}, con([](Opciones& o) { o.puerto = 8080; })},
      {{"-puerto=0x1F"}, con([](Opciones& o) { o.puerto = 31; })},
      {{"-puerto=017"}, con([](Opciones& o) { o.puerto = 15; })},
      {{"-puerto=0o17"}, con([](Opciones& o) { o.puerto = 15; })},
      {{"-puerto=0b101"}, con([](Opciones& o) { o.puerto = 5; })},
      {{"-puerto=1_000"}, con([](Opciones& o) { o.puerto = 1000; })},
      {{"-puerto=+80"}, con([](Opciones& o) { o.puerto = 80; })},
      {{"-puerto=0"}, con([](Opciones& o) { o.puerto = 0; })},
      {{"-puerto=-1"}, con([](Opciones& o) { o.puerto = -1; })},
      {{"-puerto", "-5"}, con([](Opciones& o) { o.puerto = -5; })},  // the next argument, dash or not
      // Options end at "--", at "-" and at the first other argument.
      {{"--", "-oculto"}, d},
      {{"-", "-oculto"}, d},
      {{"positional", "-oculto"}, d},
      {{"-red", "extra", "-bogus"}, con([](Opciones& o) { o.red = true; })},
      // A boolean never takes the next argument: "false" is positional.
      {{"-oculto", "false", "-red"}, con([](Opciones& o) { o.oculto = true; })},
  };
  for (const auto& c : casos) {
    std::string nombre;
    for (const auto& a : c.args) nombre += a + " ";
    SCOPED_TRACE(nombre);
    auto r = analizar(c.args);
    // ASSERT leaves the test at the first row that fails to parse, so the rows after it are not
    // run.
    ASSERT_EQ(r.fin, Fin::seguir) << r.texto;
    // The fields are compared one by one; a field added to Opciones goes unchecked until it gets
    // its own line here.
    EXPECT_EQ(r.opciones.oculto, c.esperado.oculto);
    EXPECT_EQ(r.opciones.red, c.esperado.red);
    EXPECT_EQ(r.opciones.puerto, c.esperado.puerto);
    EXPECT_EQ(r.opciones.instalarServicio, c.esperado.instalarServicio);
    EXPECT_EQ(r.opciones.version, c.esperado.version);
  }
}

TEST(Opciones, RechazaLoQueNoEntiendeConUnaLineaYElListado) {
  struct Caso {
    std::vector<std::string> args;
    std::string linea;  // the first line of the text
  };
  // The message names an unknown option with one dash and without its value, so --bogus=1 is
  // reported as -bogus, but a malformed argument is quoted whole. 08 fails because the leading
  // zero means octal, which has no digit 8. 2147483648 is one more than a 32-bit int holds, and
  // gets a reason of its own.
  const std::vector<Caso> casos = {
      {{"-bogus"}, "opción desconocida: -bogus"},
      {{"--bogus=1"}, "opción desconocida: -bogus"},
      {{"-oculto", "-x"}, "opción desconocida: -x"},
      {{"-oculto=si"}, "valor no válido \"si\" para la opción -oculto: se esperaba true o false"},
      {{"-oculto="}, "valor no válido \"\" para la opción -oculto: se esperaba true o false"},
      {{"-puerto=abc"}, "valor no válido \"abc\" para la opción -puerto: no es un número entero"},
      {{"-puerto="}, "valor no válido \"\" para la opción -puerto: no es un número entero"},
      {{"-puerto", "12x"}, "valor no válido \"12x\" para la opción -puerto: no es un número entero"},
      {{"-puerto=08"}, "valor no válido \"08\" para la opción -puerto: no es un número entero"},
      {{"-puerto=_1"}, "valor no válido \"_1\" para la opción -puerto: no es un número entero"},
      {{"-puerto=1__0"}, "valor no válido \"1__0\" para la opción -puerto: no es un número entero"},
      {{"-puerto=0x"}, "valor no válido \"0x\" para la opción -puerto: no es un número entero"},
      {{"-puerto=2147483648"}, "valor no válido \"2147483648\" para la opción -puerto: fuera de rango"},
      {{"-puerto"}, "falta el valor de la opción -puerto"},
      {{"---oculto"}, "sintaxis de opción incorrecta: ---oculto"},
      {{"-=1"}, "sintaxis de opción incorrecta: -=1"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.args.front());
    auto r = analizar(c.args);
    ASSERT_EQ(r.fin, Fin::error);
    // Splits the text at its first newline: the reason comes before it, and what follows must be
    // the listing exactly, with nothing added.
    EXPECT_EQ(r.texto.substr(0, r.texto.find('\n')), c.linea);
    EXPECT_EQ(r.texto.substr(r.texto.find('\n') + 1), listadoOpciones("conector"));
  }
}

TEST(Opciones, LaAyudaEsElListadoSinError) {
  // The first element spells out its type because the type of the braced range is deduced from it.
  // In the last row -h ends the parsing before -bogus, which would otherwise be an error; -h=x
  // shows that a value given to help is ignored.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"-help"},
                                        {"-h=x"}, {"-oculto", "-h", "-bogus"}}) {
    auto r = analizar(args);
    EXPECT_EQ(r.fin, Fin::ayuda) << args.front();
    EXPECT_EQ(r.texto, listadoOpciones("conector"));
  }
}

TEST(Opciones, ElListadoNombraCadaOpcionEnOrdenConSuAyudaYDefecto) {
  // The order is not alphabetical, and only -puerto shows a value type and a default. Changing an
  // option's help, its place or the default port means changing this text too.
  EXPECT_EQ(listadoOpciones("conector"),
            "Uso de conector:\n"
            "  -oculto\n"
            "    \tno abrir el navegador al arrancar\n"
            "  -red\n"
            "    \tpermitir manejarlo desde otros equipos de la red (Raspberry Pi, NAS…)\n"
            "  -puerto int\n"
            "    \tpuerto de la página de control (por defecto 7731)\n"
            "  -instalar-servicio\n"
            "    \tLinux/Raspberry: instalarlo como servicio que arranca solo (ejecutar con sudo)\n"
            "  -version\n"
            "    \tmostrar la versión\n");
}

}  // namespace
}  // namespace fjdx
