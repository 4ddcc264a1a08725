#pragma once
// The program's name and version, as the command line, the control API and
// outgoing requests give them.
namespace fjdx {

inline constexpr const char* kTitulo = "Conector Forjadex";
inline constexpr const char* kVersion = "2.0.0";
inline constexpr const char* kAgente = "ConectorForjadex/2.0.0";  // User-Agent

}  // namespace fjdx
