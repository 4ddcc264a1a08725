// Desktop operations on Windows: the roaming application-data folder, the
// browser through rundll32, and the start at sign-in as a value under the
// user's Run key, written and removed with the system's "reg" tool.
//
// Every tool is started with CreateProcessW from the system folder, with its
// window hidden and no console (CREATE_NO_WINDOW), and its arguments quoted
// one by one by the C runtime's rules: never through a command shell.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sistema/sistema.hpp"
#include "sistema/unidad.hpp"

namespace fjdx::sistema {

namespace {

constexpr const char* kClaveRun = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kValorRun = "Forjadex Conector";

std::wstring ancho(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string estrecho(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

std::string variable(const wchar_t* nombre) {
  DWORD n = GetEnvironmentVariableW(nombre, nullptr, 0);
  if (n == 0) return {};
  std::wstring w(n, L'\0');
  DWORD m = GetEnvironmentVariableW(nombre, w.data(), n);
  if (m == 0 || m >= n) return {};
  w.resize(m);
  return estrecho(w);
}

Error errorWindows(const std::string& que, DWORD codigo) {
  return Error::nuevo(que + " (error " + std::to_string(codigo) + ")");
}

// A program of the system folder ("rundll32", "reg"), started hidden with
// each argument quoted on its own. Gives back the process handle.
Res<HANDLE> lanzar(const std::string& programa, const std::vector<std::string>& args) {
  wchar_t sistema[MAX_PATH];
  UINT n = GetSystemDirectoryW(sistema, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return falla(errorWindows("no encuentro la carpeta del sistema", GetLastError()));
  std::wstring ruta = std::wstring(sistema, n) + L"\\" + ancho(programa) + L".exe";

  std::string linea = citarWindows(programa);
  for (const auto& a : args) linea += " " + citarWindows(a);
  std::wstring wlinea = ancho(linea);  // CreateProcessW may write into it

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(ruta.c_str(), wlinea.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &si, &pi))
    return falla(errorWindows("no se pudo ejecutar " + programa, GetLastError()));
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Runs a tool to its end; a start failure or a non-zero status is the error.
Error ejecutar(const std::string& programa, const std::vector<std::string>& args) {
  auto h = lanzar(programa, args);
  if (!h) return h.error();
  WaitForSingleObject(*h, INFINITE);
  DWORD estado = 1;
  BOOL leido = GetExitCodeProcess(*h, &estado);
  CloseHandle(*h);
  if (!leido) return errorWindows("no se pudo saber cómo terminó " + programa, GetLastError());
  if (estado != 0)
    return Error::nuevo(programa + " terminó con el estado " + std::to_string(estado));
  return {};
}

}  // namespace

const char* nombre() { return "windows"; }

std::string carpetaConfig() { return variable(L"APPDATA"); }

std::string carpetaPersonal() { return variable(L"USERPROFILE"); }

Res<std::string> rutaPrograma() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return falla(errorWindows("no encuentro la ruta del programa", GetLastError()));
    if (n < buf.size()) return estrecho(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);  // cut short: try with more room
  }
}

void abrirNavegador(const std::string& url) {
  auto h = lanzar("rundll32", {"url.dll,FileProtocolHandler", url});
  if (h) CloseHandle(*h);  // not waited for
}

Error ponerArranque(bool on) {
  auto programa = rutaPrograma();
  if (!programa) return programa.error();
  if (!on) {
    (void)ejecutar("reg", {"delete", kClaveRun, "/v", kValorRun, "/f"});  // a missing value is fine
    return {};
  }
  return ejecutar("reg", {"add", kClaveRun, "/v", kValorRun, "/t", "REG_SZ", "/d",
                          "\"" + *programa + "\" --oculto", "/f"});
}

Error instalarServicio(int) { return ponerArranque(true); }

Error crearCarpeta(const std::string& ruta) {
  std::wstring w = ancho(ruta);
  // Every prefix that ends at a separator and then the whole path.
  for (std::size_t i = 1; i <= w.size(); ++i) {
    if (i < w.size() && w[i] != L'\\' && w[i] != L'/') continue;
    std::wstring parte = w.substr(0, i);
    if (parte.size() == 2 && parte[1] == L':') continue;  // "C:"
    if (CreateDirectoryW(parte.c_str(), nullptr)) continue;
    DWORD e = GetLastError();
    DWORD atr = GetFileAttributesW(parte.c_str());
    if (e == ERROR_ALREADY_EXISTS && atr != INVALID_FILE_ATTRIBUTES &&
        (atr & FILE_ATTRIBUTE_DIRECTORY))
      continue;
    return errorWindows("no se pudo crear la carpeta " + estrecho(parte), e);
  }
  return {};
}

Error carpetaEscribible(const std::string& ruta) {
  // Windows has no answer short of trying: a probe file that is gone again
  // when its handle closes.
  std::wstring prueba = ancho(ruta + "\\.escritura");
  HANDLE f = CreateFileW(prueba.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (f == INVALID_HANDLE_VALUE)
    return errorWindows("no puedo escribir en la carpeta " + ruta, GetLastError());
  CloseHandle(f);
  DeleteFileW(prueba.c_str());
  return {};
}

Error escribirAtomico(const std::string& ruta, std::string_view datos, int) {
  // The folder's permissions (the user's own profile) protect the file here.
  std::wstring tmp = ancho(ruta + ".tmp");
  HANDLE f = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return errorWindows("no se pudo escribir " + ruta + ".tmp", GetLastError());
  bool bien = true;
  for (std::size_t hecho = 0; bien && hecho < datos.size();) {
    DWORD escrito = 0;
    DWORD pedir = static_cast<DWORD>(std::min<std::size_t>(datos.size() - hecho, 1u << 30));
    bien = WriteFile(f, datos.data() + hecho, pedir, &escrito, nullptr) && escrito > 0;
    hecho += escrito;
  }
  DWORD e = bien ? 0 : GetLastError();
  if (bien && !FlushFileBuffers(f)) bien = false, e = GetLastError();
  CloseHandle(f);
  if (!bien) {
    DeleteFileW(tmp.c_str());
    return errorWindows("no se pudo escribir " + ruta + ".tmp", e);
  }
  if (!MoveFileExW(tmp.c_str(), ancho(ruta).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return errorWindows("no se pudo guardar " + ruta, GetLastError());
  return {};
}

namespace {

std::function<void()>* pedirParada = nullptr;

// Called once, whichever of the console's events and the session's end
// comes first; then the caller's thread waits for the end of the process.
void parar() {
  static LONG veces = 0;
  if (InterlockedIncrement(&veces) == 1 && pedirParada) (*pedirParada)();
  Sleep(10000);  // the process ends first; the system gives a few seconds
}

BOOL WINAPI alEventoDeConsola(DWORD evento) {
  switch (evento) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      parar();
      return TRUE;
    default:
      return FALSE;
  }
}

// A windowed program has no console: the end of the session reaches it as a
// message to its top-level windows, so a hidden one listens for it.
LRESULT CALLBACK alMensaje(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_QUERYENDSESSION) return TRUE;
  if (m == WM_ENDSESSION) {
    if (wp) parar();
    return 0;
  }
  return DefWindowProcW(w, m, wp, lp);
}

void ventanaDeSesion() {
  WNDCLASSW c{};
  c.lpfnWndProc = alMensaje;
  c.hInstance = GetModuleHandleW(nullptr);
  c.lpszClassName = L"ForjadexConectorSesion";
  if (!RegisterClassW(&c)) return;
  HWND w = CreateWindowExW(0, c.lpszClassName, L"Conector Forjadex", WS_OVERLAPPED, 0, 0, 0, 0,
                           nullptr, nullptr, c.hInstance, nullptr);
  if (!w) return;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

char separador() { return '\\'; }

void avisarUsuario(const std::string& texto) {
  if (GetConsoleWindow() != nullptr) return;  // a console shows standard error
  try {
    std::thread([t = ancho(texto)] {
      MessageBoxW(nullptr, t.c_str(), L"Conector Forjadex",
                  MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST);
    }).detach();
  } catch (...) {
    // No thread to spare: standard error keeps the message.
  }
}

void prepararProceso() {
  // No dialog boxes for a missing drive or a crash: an always-on program
  // with nobody at the screen must not wait on one.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // A windowed program started from a console writes to that console
  // (--version, the option list), unless its output is already redirected.
  if (GetStdHandle(STD_OUTPUT_HANDLE) == nullptr && AttachConsole(ATTACH_PARENT_PROCESS)) {
    (void)std::freopen("CONOUT$", "w", stdout);
    (void)std::freopen("CONOUT$", "w", stderr);
  }
}

void alPedirParada(std::function<void()> f) {
  pedirParada = new std::function<void()>(std::move(f));  // lives until the process ends
  SetConsoleCtrlHandler(alEventoDeConsola, TRUE);
  try {
    std::thread(ventanaDeSesion).detach();
  } catch (...) {
    // No thread to spare: the console's events still stop the program.
  }
}

// Stops come through alPedirParada here.
int descriptorDeParada() { return -1; }

std::string leerParada(int) { return {}; }

bool ajustesTLSDelSistema() { return false; }

std::vector<std::string> raicesDelSistema() {
  std::vector<std::string> r;
  HCERTSTORE h = CertOpenSystemStoreW(0, L"ROOT");
  if (!h) return r;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(h, c)) != nullptr;)
    r.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  CertCloseStore(h, 0);
  return r;
}

bool bytesAleatorios(unsigned char* b, std::size_t n) {
  while (n > 0) {
    ULONG parte = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    if (BCryptGenRandom(nullptr, b, parte, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    b += parte;
    n -= parte;
  }
  return true;
}

std::vector<std::array<std::uint8_t, 4>> direccionesIPv4() {
  std::vector<std::array<std::uint8_t, 4>> r;
  std::vector<unsigned char> buf(16 * 1024);
  ULONG tam = static_cast<ULONG>(buf.size());
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG e;
  for (int intento = 0; intento < 3; ++intento) {
    e = GetAdaptersAddresses(AF_INET, flags, nullptr,
                             reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &tam);
    if (e != ERROR_BUFFER_OVERFLOW) break;
    buf.resize(tam);  // the list grew between two calls: ask again
  }
  if (e != NO_ERROR) return r;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      std::array<std::uint8_t, 4> ip{};
      std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      r.push_back(ip);
    }
  }
  return r;
}

std::optional<char32_t> mayusculaUnicode(char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
  wchar_t de[2], a[4];
  int n = 1;
  if (cp < 0x10000) {
    de[0] = static_cast<wchar_t>(cp);
  } else {
    de[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    de[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    n = 2;
  }
  int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, de, n, a, 4, nullptr, nullptr, 0);
  if (m == 1 && (a[0] < 0xD800 || a[0] > 0xDFFF)) return static_cast<char32_t>(a[0]);
  if (m == 2 && a[0] >= 0xD800 && a[0] <= 0xDBFF && a[1] >= 0xDC00 && a[1] <= 0xDFFF)
    return 0x10000 + ((static_cast<char32_t>(a[0]) - 0xD800) << 10) + (a[1] - 0xDC00);
  return m == 0 ? std::nullopt : std::optional<char32_t>(cp);  // a mapping to several: kept
}

std::tm horaUTC(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

std::tm horaLocal(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

Error puertoPropio(std::uintptr_t socket) {
  // Here SO_REUSEADDR would let a second listener share the port; this
  // option keeps it ours, and a closed listener's port is free at once.
  BOOL si = TRUE;
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&si), sizeof si) != 0)
    return errorWindows("setsockopt", static_cast<DWORD>(WSAGetLastError()));
  return {};
}

bool Anexo::abrir(const std::string& ruta, std::uint64_t tope) {
  // Not inheritable (no security attributes), shared so the user can read
  // the log while the program runs.
  HANDLE f = CreateFileW(ancho(ruta).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER tam{};
  if (GetFileSizeEx(f, &tam) && static_cast<std::uint64_t>(tam.QuadPart) > tope) {
    LARGE_INTEGER cero{};
    if (SetFilePointerEx(f, cero, nullptr, FILE_BEGIN)) (void)SetEndOfFile(f);
  }
  cerrar();
  h_ = reinterpret_cast<std::intptr_t>(f);
  return true;
}

void Anexo::escribir(std::string_view datos) {
  if (h_ == kNinguno) return;
  HANDLE f = reinterpret_cast<HANDLE>(h_);
  for (std::size_t hecho = 0; hecho < datos.size();) {
    // Both offsets at 0xFFFFFFFF: at the end of the file, whoever else
    // wrote to it meanwhile.
    OVERLAPPED fin{};
    fin.Offset = fin.OffsetHigh = 0xFFFFFFFF;
    DWORD escrito = 0;
    DWORD pedir = static_cast<DWORD>(std::min<std::size_t>(datos.size() - hecho, 1u << 30));
    if (!WriteFile(f, datos.data() + hecho, pedir, &escrito, &fin) || escrito == 0) return;
    hecho += escrito;
  }
}

void Anexo::cerrar() {
  if (h_ != kNinguno) CloseHandle(reinterpret_cast<HANDLE>(h_));
  h_ = kNinguno;
}

}  // namespace fjdx::sistema
