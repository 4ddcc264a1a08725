# Writes a C++ file that holds the control page and the icon as byte arrays,
# so the program carries them without reading files at run time.
function(incrustar archivo nombre salida)
  file(READ ${archivo} hex HEX)
  file(SIZE ${archivo} n)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND ${salida} "static const unsigned char ${nombre}_datos[] = {${bytes}0};\n"
    "std::string_view ${nombre}() { return {reinterpret_cast<const char*>(${nombre}_datos), ${n}}; }\n")
  set(${salida} "${${salida}}" PARENT_SCOPE)
endfunction()
set(texto "// Generated at build time from src/servidor/pagina.html and icono.svg.\n#include \"servidor/recursos.hpp\"\nnamespace fjdx {\n")
incrustar(${PAGINA} pagina texto)
incrustar(${ICONO} icono texto)
string(APPEND texto "}  // namespace fjdx\n")
file(WRITE ${SALIDA}.tmp "${texto}")
file(COPY_FILE ${SALIDA}.tmp ${SALIDA} ONLY_IF_DIFFERENT)
file(REMOVE ${SALIDA}.tmp)
