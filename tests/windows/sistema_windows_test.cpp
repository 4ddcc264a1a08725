// The Windows desktop operations, run for real under Wine (tests/windows/
// correr-wine.sh makes a throw-away Wine prefix for them): the start at
// sign-in as a value of the user's Run key, written, read back with the
// registry API and removed; the browser opening, with the prefix's rundll32
// replaced by this very program in "recorder" mode; the folders and the
// atomic write; the quoting of arguments, read back by the system's own
// CommandLineToArgvW.
//
// There is no GoogleTest for MinGW in Debian: each check is one line of a
// table, printed "ok" or "FALLO" with what was seen; the exit status is the
// number of failures.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sistema/sistema.hpp"
#include "sistema/unidad.hpp"

namespace {

using namespace fjdx;
using namespace fjdx::sistema;

const wchar_t* kClaveRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* kValorRun = L"Forjadex Conector";
const char* kNavegadorArchivo = "fjdx-navegador.txt";

std::wstring ancho(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string estrecho(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::string temporal() {
  wchar_t b[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, b);
  std::string t = estrecho(std::wstring(b, n));
  if (!t.empty() && (t.back() == '\\' || t.back() == '/')) t.pop_back();
  return t;
}

// The program's command line as the system splits it (argv[0] dropped).
std::vector<std::string> argumentosDe(const std::wstring& linea) {
  int n = 0;
  LPWSTR* v = CommandLineToArgvW(linea.c_str(), &n);
  std::vector<std::string> r;
  for (int i = 1; v && i < n; ++i) r.push_back(estrecho(v[i]));
  if (v) LocalFree(v);
  return r;
}

// The Run value: its type and data, or nullopt-like (false) when missing.
bool leerRun(DWORD& tipo, std::string& datos, LONG& codigo) {
  wchar_t buf[2048];
  DWORD tam = sizeof buf;
  codigo = RegGetValueW(HKEY_CURRENT_USER, kClaveRun, kValorRun, RRF_RT_ANY | RRF_NOEXPAND, &tipo,
                        buf, &tam);
  if (codigo != ERROR_SUCCESS) return false;
  datos = estrecho(std::wstring(buf, tam / sizeof(wchar_t)));
  while (!datos.empty() && datos.back() == '\0') datos.pop_back();
  return true;
}

// How many values of the Run key carry our name (case-insensitively, as the
// registry compares them).
int valoresNuestros() {
  HKEY k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kClaveRun, 0, KEY_READ, &k) != ERROR_SUCCESS) return 0;
  int n = 0;
  for (DWORD i = 0;; ++i) {
    wchar_t nombre[256];
    DWORD tam = 256;
    if (RegEnumValueW(k, i, nombre, &tam, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    if (_wcsicmp(nombre, kValorRun) == 0) ++n;
  }
  RegCloseKey(k);
  return n;
}

std::string leerArchivo(const std::string& ruta) {
  std::string s;
  if (FILE* f = _wfopen(ancho(ruta).c_str(), L"rb")) {
    char b[4096];
    for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) s.append(b, n);
    std::fclose(f);
  }
  return s;
}

bool existe(const std::string& ruta) {
  return GetFileAttributesW(ancho(ruta).c_str()) != INVALID_FILE_ATTRIBUTES;
}

struct Resultado {
  int fallos = 0;
  void comprobar(const std::string& que, bool bien, const std::string& visto = "") {
    std::printf("%s %s%s%s\n", bien ? "ok    " : "FALLO ", que.c_str(),
                (bien || visto.empty()) ? "" : ": ", bien ? "" : visto.c_str());
    if (!bien) ++fallos;
  }
  void igual(const std::string& que, const std::string& visto, const std::string& esperado) {
    comprobar(que, visto == esperado, "«" + visto + "», se esperaba «" + esperado + "»");
  }
};

// Recorder mode: run as the prefix's rundll32.exe, write the arguments it
// got, one per line, to %TEMP%\fjdx-navegador.txt.
int grabarArgumentos() {
  std::string salida;
  for (const auto& a : argumentosDe(GetCommandLineW())) salida += a + "\n";
  std::string ruta = temporal() + "\\" + kNavegadorArchivo;
  std::string tmp = ruta + ".tmp";
  if (FILE* f = _wfopen(ancho(tmp).c_str(), L"wb")) {
    std::fwrite(salida.data(), 1, salida.size(), f);
    std::fclose(f);
    MoveFileExW(ancho(tmp).c_str(), ancho(ruta).c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  return 0;
}

void pruebaCitado(Resultado& r) {
  // Each argument quoted on its own must come back whole through the
  // system's splitter, whatever blanks, quotes and backslashes it holds.
  const std::vector<std::string> casos = {
      "reg", "", "Forjadex Conector", R"("C:\Program Files\conector.exe" --oculto)",
      R"(C:\dir\)", R"(C:\dir with blank\)", R"(a\\"b)", "\"", "\\\\", "http://x/?a=1&b=\"2 3\"",
      "tab\there", "ñandú ü",
  };
  std::wstring linea = L"programa";
  for (const auto& c : casos) linea += L" " + ancho(citarWindows(c));
  auto vuelta = argumentosDe(linea);
  r.comprobar("citarWindows: tantos argumentos como se citaron", vuelta.size() == casos.size(),
              std::to_string(vuelta.size()));
  for (std::size_t i = 0; i < casos.size() && i < vuelta.size(); ++i)
    r.igual("citarWindows vuelve igual: " + casos[i], vuelta[i], casos[i]);
}

void pruebaCarpetas(Resultado& r) {
  r.igual("nombre", nombre(), "windows");
  wchar_t appdata[MAX_PATH], perfil[MAX_PATH];
  DWORD na = GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH);
  DWORD np = GetEnvironmentVariableW(L"USERPROFILE", perfil, MAX_PATH);
  r.comprobar("APPDATA existe en el prefijo", na > 0);
  r.igual("carpetaConfig es APPDATA", carpetaConfig(), estrecho(std::wstring(appdata, na)));
  r.igual("carpetaPersonal es USERPROFILE", carpetaPersonal(), estrecho(std::wstring(perfil, np)));

  const std::string base = temporal() + "\\fjdx prueba " + std::to_string(GetCurrentProcessId());
  const std::string honda = base + "\\a b\\c";
  Error e = crearCarpeta(honda);
  r.comprobar("crearCarpeta hace los padres", !e && existe(honda), e.texto());
  r.comprobar("crearCarpeta de una que ya existe no falla", !crearCarpeta(honda));
  r.comprobar("carpetaEscribible en una carpeta nuestra", !carpetaEscribible(honda),
              carpetaEscribible(honda).texto());
  r.comprobar("carpetaEscribible no deja su archivo de prueba",
              !existe(honda + "\\.escritura"));
  Error falta = carpetaEscribible(base + "\\no hay");
  r.comprobar("carpetaEscribible de una carpeta que falta es un error que la nombra",
              falta && falta.texto().find("no hay") != std::string::npos, falta.texto());

  const std::string archivo = base + "\\conector.json";
  r.comprobar("escribirAtomico crea", !escribirAtomico(archivo, "primero y largo", 0600));
  r.comprobar("escribirAtomico reemplaza", !escribirAtomico(archivo, "nuevo", 0600));
  r.igual("escribirAtomico deja el contenido nuevo entero", leerArchivo(archivo), "nuevo");
  r.comprobar("escribirAtomico no deja el .tmp", !existe(archivo + ".tmp"));
  r.comprobar("escribirAtomico en una carpeta que falta falla",
              static_cast<bool>(escribirAtomico(base + "\\no\\hay\\x", "y", 0600)));
  r.comprobar("crearCarpeta con un archivo en medio falla",
              static_cast<bool>(crearCarpeta(archivo + "\\d")));
}

void pruebaArranque(Resultado& r) {
  auto programa = rutaPrograma();
  r.comprobar("rutaPrograma", programa.has_value(), programa ? "" : programa.error().texto());
  if (!programa) return;
  r.comprobar("rutaPrograma es absoluta y acaba en .exe",
              programa->size() > 3 && (*programa)[1] == ':' && programa->ends_with(".exe"),
              *programa);
  const std::string esperado = "\"" + *programa + "\" --oculto";

  (void)ponerArranque(false);
  DWORD tipo = 0;
  std::string datos;
  LONG codigo = 0;
  r.comprobar("al empezar no hay valor", !leerRun(tipo, datos, codigo));

  Error e = ponerArranque(true);
  r.comprobar("ponerArranque(true)", !e, e.texto());
  r.comprobar("el valor se lee de vuelta", leerRun(tipo, datos, codigo), std::to_string(codigo));
  r.comprobar("el valor es REG_SZ", tipo == REG_SZ, std::to_string(tipo));
  r.igual("el valor es la ruta entre comillas y --oculto", datos, esperado);
  r.comprobar("la ruta de prueba tiene blancos (y por eso comillas)",
              programa->find(' ') != std::string::npos, *programa);
  // Read back as a command line, it is the program and the one option.
  auto partes = argumentosDe(L"x " + ancho(datos));
  r.comprobar("el valor se lee como el programa y --oculto",
              partes.size() == 2 && partes[0] == *programa && partes[1] == "--oculto", datos);

  e = ponerArranque(true);
  r.comprobar("ponerArranque(true) dos veces", !e, e.texto());
  r.comprobar("dos veces deja un solo valor", valoresNuestros() == 1,
              std::to_string(valoresNuestros()));

  e = ponerArranque(false);
  r.comprobar("ponerArranque(false)", !e, e.texto());
  r.comprobar("el valor ya no está", !leerRun(tipo, datos, codigo) && codigo == ERROR_FILE_NOT_FOUND,
              std::to_string(codigo));
  e = ponerArranque(false);
  r.comprobar("quitar lo que no está no es un error", !e, e.texto());

  // On Windows, installing "the service" is the start at sign-in.
  e = instalarServicio(7731);
  r.comprobar("instalarServicio", !e, e.texto());
  r.comprobar("instalarServicio escribe el mismo valor",
              leerRun(tipo, datos, codigo) && datos == esperado, datos);
  (void)ponerArranque(false);
  r.comprobar("y se quita", valoresNuestros() == 0);
}

void pruebaNavegador(Resultado& r) {
  const std::string registro = temporal() + "\\" + kNavegadorArchivo;
  DeleteFileW(ancho(registro).c_str());
  const std::string url = "http://localhost:7731/?a=1&b=\"dos palabras\" & echo x";
  DWORD inicio = GetTickCount();
  abrirNavegador(url);
  r.comprobar("abrirNavegador no espera", GetTickCount() - inicio < 5000);
  std::string visto;
  while ((visto = leerArchivo(registro)).empty() && GetTickCount() - inicio < 30000) Sleep(50);
  r.igual("rundll32 recibe dos argumentos: el manejador y la dirección", visto,
          "url.dll,FileProtocolHandler\n" + url + "\n");
}

}  // namespace

// The DER form of a PEM certificate file, or "".
std::string derDe(const std::string& ruta) {
  std::string pem = leerArchivo(ruta);
  DWORD n = 0;
  if (pem.empty() || !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                           CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr, nullptr))
    return {};
  std::string der(n, '\0');
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            reinterpret_cast<BYTE*>(der.data()), &n, nullptr, nullptr))
    return {};
  der.resize(n);
  return der;
}

// Adds a certificate (DER) to the user's ROOT store, the way a user
// trusts an authority; Wine asks nothing.
bool anadirRaiz(const std::string& der) {
  HCERTSTORE h = CertOpenSystemStoreW(0, L"ROOT");
  if (!h) return false;
  BOOL bien = CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING,
                                               reinterpret_cast<const BYTE*>(der.data()),
                                               static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(h, 0);
  return bien;
}

// The system's roots as the TLS setup reads them: Wine's store mirrors the
// host's bundle, so it is not empty, every entry is a DER certificate (a
// SEQUENCE), and one added to the user's ROOT store is among them after.
void pruebaRaices(Resultado& r) {
  auto antes = raicesDelSistema();
  r.comprobar("el almacén ROOT tiene certificados", !antes.empty());
  r.comprobar("cada uno en DER", std::all_of(antes.begin(), antes.end(), [](const std::string& d) {
                return d.size() > 100 && static_cast<unsigned char>(d[0]) == 0x30;
              }));
  // The tests' own authority (Wine's Z: drive is the host's root folder).
  std::string propio = derDe("Z:" FJDX_DIR_PRUEBAS "/unit/datos/red/ca.pem");
  r.comprobar("el certificado de prueba se lee", !propio.empty());
  bool estaba = std::find(antes.begin(), antes.end(), propio) != antes.end();
  r.comprobar("el certificado de prueba no estaba", !estaba);
  r.comprobar("se añade al almacén del usuario", anadirRaiz(propio));
  auto despues = raicesDelSistema();
  r.comprobar("y sale entre las raíces", std::find(despues.begin(), despues.end(), propio) != despues.end());
}

std::string textoDe(HWND w) {
  wchar_t b[1024];
  int n = GetWindowTextW(w, b, 1024);
  return estrecho(std::wstring(b, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// What the desktop shows: each visible top-level window's title on a line,
// then the texts of its child windows (a message box's text and buttons),
// each on a line of its own after two spaces.
int listarVentanas() {
  EnumWindows(
      [](HWND w, LPARAM) -> BOOL {
        if (!IsWindowVisible(w)) return TRUE;
        std::printf("%s\n", textoDe(w).c_str());
        EnumChildWindows(
            w,
            [](HWND h, LPARAM) -> BOOL {
              std::printf("  %s\n", textoDe(h).c_str());
              return TRUE;
            },
            0);
        return TRUE;
      },
      0);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  // --anadir-raiz FILE.pem and --ventanas: only that, for the tests that
  // drive the program.
  if (argc == 3 && std::string(argv[1]) == "--anadir-raiz") return anadirRaiz(derDe(argv[2])) ? 0 : 1;
  if (argc == 2 && std::string(argv[1]) == "--ventanas") return listarVentanas();
  wchar_t propio[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, propio, MAX_PATH);
  std::wstring nombreArchivo(propio, n);
  nombreArchivo = nombreArchivo.substr(nombreArchivo.find_last_of(L"\\/") + 1);
  if (_wcsicmp(nombreArchivo.c_str(), L"rundll32.exe") == 0) return grabarArgumentos();

  Resultado r;
  pruebaCitado(r);
  pruebaCarpetas(r);
  pruebaArranque(r);
  pruebaNavegador(r);
  pruebaRaices(r);
  std::printf("%d fallos\n", r.fallos);
  return r.fallos;
}
