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
#include <windows.h>

#include <algorithm>
#include <string>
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

}  // namespace fjdx::sistema
