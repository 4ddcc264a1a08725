// The family table drives the scan's ports and the page's form: what a row
// says must reach them, whatever the rows are.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "descubrir/identificar.hpp"
#include "drivers/familia.hpp"
#include "servidor/api.hpp"

namespace fjdx {
namespace {

TEST(Familias, IdsUnicos) {
  std::set<std::string_view> vistos;
  for (const Familia* f : familias()) EXPECT_TRUE(vistos.insert(f->id).second) << f->id;
}

// Every family's search ports are tried, each once, and a test's moved port
// replaces the family's own.
TEST(Familias, LaBusquedaPruebaLosPuertosDeCadaFamilia) {
  OpcionesBusqueda op;
  const auto puertos = puertosEscaneo(op);
  EXPECT_EQ(std::set<std::uint16_t>(puertos.begin(), puertos.end()).size(), puertos.size()) << "repetido";
  bool algunaSinEscaneo = false;
  for (const Familia* f : familias()) {
    if (f->busqueda.puertos().empty()) algunaSinEscaneo = true;
    for (std::uint16_t p : f->busqueda.puertos())
      EXPECT_NE(std::ranges::find(puertos, p), puertos.end()) << f->id << " " << p;
  }
  EXPECT_TRUE(algunaSinEscaneo) << "Bambu Lab se encuentra por su anuncio";

  for (std::uint16_t p : puertos) op.desvios[p] = static_cast<std::uint16_t>(40000 + p % 1000);
  const auto movidos = puertosEscaneo(op);
  ASSERT_EQ(movidos.size(), puertos.size());
  for (std::uint16_t p : puertos) {
    EXPECT_EQ(std::ranges::find(movidos, p), movidos.end()) << p;
    EXPECT_NE(std::ranges::find(movidos, op.desvios[p]), movidos.end()) << p;
  }
}

// Each field of a form edits a setting the program keeps: a key the settings
// do not read would drop what the user typed.
TEST(Familias, CadaCampoDelFormularioEsUnAjuste) {
  for (const Familia* f : familias()) {
    for (const CampoFormulario& c : f->campos) {
      ImpCfg cfg;
      Json j = Json::object();
      if (c.clave == "puerto") j[std::string(c.clave)] = 1234;
      else j[std::string(c.clave)] = "x";
      EXPECT_FALSE(desdeJson(j, cfg)) << f->id << " " << c.clave;
      EXPECT_NE(cfg, ImpCfg{}) << f->id << ": " << c.clave << " no es un ajuste";
    }
  }
}

// The page's form is built from this answer alone: every family, in the
// table's order, with its fields and help in both languages.
TEST(Familias, ElFormularioDeLaPaginaSaleDeLaTabla) {
  const JsonO j = familiasJson();
  const auto& lista = j.at("familias");
  ASSERT_EQ(lista.size(), familias().size());
  for (std::size_t i = 0; i < lista.size(); ++i) {
    const Familia& f = *familias()[i];
    const auto& o = lista[i];
    EXPECT_EQ(o.at("id"), f.id);
    EXPECT_EQ(o.at("nombre"), f.nombre);
    EXPECT_EQ(o.at("puerto"), f.puerto);
    ASSERT_EQ(o.at("campos").size(), f.campos.size()) << f.id;
    for (std::size_t k = 0; k < f.campos.size(); ++k) {
      const auto& c = o.at("campos")[k];
      EXPECT_EQ(c.at("clave"), f.campos[k].clave);
      EXPECT_EQ(c.at("etiqueta").at("es"), f.campos[k].etiqueta.es);
      EXPECT_EQ(c.at("etiqueta").at("en"), f.campos[k].etiqueta.en);
      EXPECT_EQ(c.at("ejemplo"), f.campos[k].ejemplo);
    }
    EXPECT_EQ(o.at("ayuda").at("es"), f.ayuda.es);
    EXPECT_EQ(o.at("ayuda").at("en"), f.ayuda.en);
  }
}

}  // namespace
}  // namespace fjdx
