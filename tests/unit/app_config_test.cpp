// The configuration file: what cargar makes of what is on disk, and what
// guardar leaves there.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "app/app.hpp"

namespace fjdx {
namespace {

namespace fs = std::filesystem;

// Loads a configuration through App::cargar in a fresh temporary directory for each test, then
// checks both the Config held in memory and what the load left on disk. A test puts its input at
// ruta_ with escribir, or leaves the file missing, builds an App with cargada and reads the
// results through config(), leer and permisos. Loading also writes, so the file is inspected right
// after cargada with no separate save. The closing tests need no directory: they check the
// generators of access codes and random hexadecimal text directly.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the template has to be a writable string of its
    // own.
    std::string plantilla = (fs::temp_directory_path() / "fjdx-config-XXXXXX").string();
    dir_ = mkdtemp(plantilla.data());
    // The subfolder is not created here, so when a test skips escribir, cargar has to make the
    // folder as well as the file.
    ruta_ = dir_ + "/Forjadex-Conector/conector.json";
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void escribir(const std::string& texto) {
    fs::create_directories(fs::path(ruta_).parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before any App loads them.
    std::ofstream(ruta_, std::ios::binary) << texto;
  }
  static std::string leer(const std::string& ruta) {
    std::ifstream f(ruta, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static unsigned permisos(const std::string& ruta) {
    struct stat st {};
    EXPECT_EQ(stat(ruta.c_str(), &st), 0) << ruta;
    // The mask drops the file type but keeps setuid, setgid and sticky, so a stray one of those
    // also breaks a comparison with 0600.
    return st.st_mode & 07777;
  }
  // A fresh App over the file, loaded.
  std::unique_ptr<App> cargada() {
    auto app = std::make_unique<App>(ioc_, ruta_, false, 7731);
    app->cargar();
    return app;
  }

  // Belongs to the fixture so that it outlives every App built on it. No test runs it, so loading
  // must finish within the call.
  asio::io_context ioc_;
  std::string dir_, ruta_;
};

const std::regex kTema("kelmora-[0-9a-f]{12}");
const std::regex kCodigo("[0-9]{6}");

TEST_F(ConfigTest, SinArchivoCreaUnoCompletoYPrivado) {
  auto app = cargada();
  const Config c = app->config();
  EXPECT_EQ(c.Site, FJDX_SITE_DEFECTO);
  EXPECT_TRUE(c.Arranque);
  EXPECT_TRUE(c.Impresoras.empty());
  EXPECT_TRUE(std::regex_match(c.Tema, kTema)) << c.Tema;
  EXPECT_TRUE(std::regex_match(c.Codigo, kCodigo)) << c.Codigo;

  EXPECT_EQ(permisos(ruta_), 0600u);
  EXPECT_EQ(permisos(fs::path(ruta_).parent_path().string()), 0700u);
  EXPECT_FALSE(fs::exists(ruta_ + ".tmp"));
  EXPECT_FALSE(fs::exists(ruta_ + ".danado"));
  // Indented one blank per level, keys in the record's order.
  EXPECT_EQ(leer(ruta_), "{\n \"site\": \"" FJDX_SITE_DEFECTO "\",\n \"impresoras\": {},\n \"tema\": \"" +
                             c.Tema + "\",\n \"arranque\": true,\n \"codigo\": \"" + c.Codigo + "\"\n}");
}

TEST_F(ConfigTest, LeeElArchivoCampoACampoSobreLosValoresPorDefecto) {
  struct Caso {
    const char* nombre;
    std::string archivo;
    std::function<void(const Config&)> comprobar;
  };
  const std::vector<Caso> casos = {
      {"solo site", R"({"site":"https://taller.example"})",
       [](const Config& c) {
         EXPECT_EQ(c.Site, "https://taller.example");
         EXPECT_TRUE(c.Arranque);
         EXPECT_TRUE(std::regex_match(c.Tema, kTema));
         EXPECT_TRUE(std::regex_match(c.Codigo, kCodigo));
       }},
      {"valores propios se quedan",
       R"({"tema":"mio","codigo":"004721","arranque":false,"email":"a@b.c","refresh":"r","ntfy":"https://n.example"})",
       [](const Config& c) {
         // A value that does not fit the generated pattern is still kept; only a missing or empty
         // one is replaced.
         EXPECT_EQ(c.Tema, "mio");
         EXPECT_EQ(c.Codigo, "004721");
         EXPECT_FALSE(c.Arranque);
         EXPECT_EQ(c.Email, "a@b.c");
         EXPECT_EQ(c.Refresh, "r");
         EXPECT_EQ(c.Ntfy, "https://n.example");
         EXPECT_EQ(c.Site, FJDX_SITE_DEFECTO);
       }},
      {"vacios se generan", R"({"tema":"","codigo":""})",
       [](const Config& c) {
         EXPECT_TRUE(std::regex_match(c.Tema, kTema));
         EXPECT_TRUE(std::regex_match(c.Codigo, kCodigo));
       }},
      {"tipos erroneos dejan solo ese campo",
       R"({"site":"https://t.example","arranque":"no","email":5,"tema":"t",
           "impresoras":{"p1":{"nombre":"A","tipo":"klipper","ip":"127.0.0.1","puerto":"80"},
                         "p2":{"nombre":"B","puerto":81}}})",
       [](const Config& c) {
         EXPECT_EQ(c.Site, "https://t.example");
         EXPECT_TRUE(c.Arranque);
         EXPECT_EQ(c.Email, "");
         EXPECT_EQ(c.Tema, "t");
         ASSERT_EQ(c.Impresoras.size(), 2u);
         const ImpCfg& p1 = c.Impresoras.at("p1");
         EXPECT_EQ(p1.Tipo, "klipper");
         EXPECT_EQ(p1.IP, "127.0.0.1");
         // The port came as the string "80", so it alone falls back to 0 while the type and
         // address beside it are kept.
         EXPECT_EQ(p1.Puerto, 0);
         EXPECT_EQ(c.Impresoras.at("p2").Puerto, 81);
       }},
      {"impresoras null", R"({"impresoras":null,"tema":"t"})",
       [](const Config& c) { EXPECT_TRUE(c.Impresoras.empty()); }},
      {"claves sin distinguir mayusculas", R"({"SITE":"https://m.example","Arranque":false})",
       [](const Config& c) {
         EXPECT_EQ(c.Site, "https://m.example");
         EXPECT_FALSE(c.Arranque);
       }},
      {"bytes Latin-1 no tiran el archivo", "{\"site\":\"https://t.example\",\"email\":\"pe\xF1" "a@x\"}",
       [](const Config& c) {
         EXPECT_EQ(c.Site, "https://t.example");
         // Byte F1 followed by "a" is not valid UTF-8 and becomes U+FFFD (EF BF BD). The literal
         // is split because "a" would otherwise be read as another hex digit of the escape.
         EXPECT_EQ(c.Email, "pe\xEF\xBF\xBD" "a@x");
       }},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    escribir(caso.archivo);
    auto app = cargada();
    caso.comprobar(app->config());
    // Rewritten whole in normalised form: what is on disk reads back the same.
    auto j = leerJSON(leer(ruta_));
    ASSERT_TRUE(j);
    // Both sides are parsed and printed again the same way, so the file's indentation plays no
    // part in the comparison.
    EXPECT_EQ(aTexto(*j), aTexto(Json::parse(aTexto(aJson(app->config())))));
    // A field of the wrong type does not make the file unreadable, so no copy is set aside.
    EXPECT_FALSE(fs::exists(ruta_ + ".danado"));
  }
}

TEST_F(ConfigTest, ClavesDesconocidasSeCaenAlGuardar) {
  escribir(R"({"site":"https://t.example","viejo":1,"tema":"t","codigo":"123456"})");
  auto app = cargada();
  EXPECT_EQ(leer(ruta_).find("viejo"), std::string::npos);
}

TEST_F(ConfigTest, UnArchivoIlegibleSeGuardaAparteAntesDeReemplazarlo) {
  // An object cut short, valid JSON that is not an object, and an object with text after it: all
  // three count as unreadable as a whole, so not even a legible "site" is taken.
  for (std::string roto : {std::string(R"({"site":"https://t.example","refresh":"tok",)"),
                           std::string(R"(["no", "es", "un objeto"])"),
                           std::string(R"({"site":"a"} sobra)")}) {
    SCOPED_TRACE(roto);
    // Without this, the copy left by the previous round could be mistaken for this round's.
    fs::remove(ruta_ + ".danado");
    escribir(roto);
    auto app = cargada();
    EXPECT_EQ(app->config().Site, FJDX_SITE_DEFECTO);
    EXPECT_EQ(app->config().Refresh, "");
    EXPECT_EQ(leer(ruta_ + ".danado"), roto);
    // The copy can hold a session token, as the first input does, so it must be as private as the
    // file itself.
    EXPECT_EQ(permisos(ruta_ + ".danado"), 0600u);
    EXPECT_TRUE(leerJSON(leer(ruta_)));  // the file itself is a valid configuration again
  }
  // An empty file holds nothing worth keeping.
  fs::remove(ruta_ + ".danado");
  escribir("  \n");
  cargada();
  EXPECT_FALSE(fs::exists(ruta_ + ".danado"));
}

TEST_F(ConfigTest, TemaYCodigoSobrevivenAlSiguienteArranque) {
  auto primera = cargada();
  auto segunda = cargada();
  // The first load generated and saved these values; had they not reached the disk, the second
  // would have generated others.
  EXPECT_EQ(segunda->config().Tema, primera->config().Tema);
  EXPECT_EQ(segunda->config().Codigo, primera->config().Codigo);
}

TEST_F(ConfigTest, GuardarSinCarpetaPosibleNoFallaNiTocaLaMemoria) {
  // A regular file stands where the folder should be, so creating the folder fails whatever the
  // user's permissions.
  std::ofstream(dir_ + "/ocupado") << "un archivo, no una carpeta";
  App app(ioc_, dir_ + "/ocupado/conector.json", false, 7731);
  app.cargar();
  EXPECT_TRUE(std::regex_match(app.config().Tema, kTema));
  EXPECT_FALSE(fs::exists(dir_ + "/ocupado/conector.json"));
}

TEST(Aleatorio, CodigoDeTieneSeisCifrasConCeros) {
  const std::pair<std::uint32_t, const char*> casos[] = {
      {0, "000000"}, {4721, "004721"}, {999999, "999999"}, {1000000, "000000"},
      {1004721, "004721"}, {4294967295u, "967295"},
  };
  // The code is n modulo 1000000, padded with zeros to six digits: 4294967295 leaves 967295, and
  // 1000000 wraps to "000000".
  for (auto [n, esperado] : casos) EXPECT_EQ(codigoDe(n), esperado) << n;
  EXPECT_TRUE(std::regex_match(codigoAcceso(), kCodigo));
}

TEST(Aleatorio, DaHexadecimalEnMinusculasYCambia) {
  const std::regex hex("[0-9a-f]*");
  // n counts random bytes, each giving two digits, so 6 yields 12 characters and 0 an empty
  // string, which the pattern's star accepts.
  for (std::size_t n : {0u, 1u, 6u, 32u}) {
    std::string s = aleatorio(n);
    EXPECT_EQ(s.size(), 2 * n);
    EXPECT_TRUE(std::regex_match(s, hex)) << s;
  }
  // With 128 random bits on each side, an accidental match is not a practical concern.
  EXPECT_NE(aleatorio(16), aleatorio(16));
}

}  // namespace
}  // namespace fjdx
