#!/usr/bin/env python3
"""Finds temporaries written inside a `co_await` expression.

g++ 12 destroys some temporaries of a `co_await` expression twice: a lambda
written as an argument, or a braced aggregate or initializer list. The double
free shows only at run time, so this check reads the sources instead: every
`co_await` whose expression (up to its `;` or the bracket that closes around
it) holds a lambda or a `{` is reported as file:line, and the check fails.
The fix is to name the value in a local first and pass the local.

It also reports a conditional expression whose two branches both co_await
(`c ? co_await a() : co_await b()`): g++ 12 destroys its result twice when the
result has a destructor, and without types this check cannot tell, so such a
conditional is written as an `if` that assigns one named result.

Usage: temporales_coawait.py [--excepto FILE]... DIR_OR_FILE...
                                                (exit 1 when something is found;
                                                 FILE is left out, e.g. the sample)
       temporales_coawait.py --muestra FILE     (checks the checker: exactly the
                                                 lines marked MAL are reported)
"""
import pathlib
import re
import sys

EXTENSIONES = {".cpp", ".hpp", ".h", ".cc"}


def sin_comentarios_ni_textos(src: str) -> str:
    """The source with comments, string and character literals blanked out.

    Every blanked character becomes a space except newlines, so offsets and
    line numbers stay those of the file."""
    out = list(src)
    i, n = 0, len(src)

    def blanquear(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            blanquear(i, j)
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blanquear(i, j)
            i = j
        elif c == "R" and src.startswith('R"', i) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            m = re.match(r'R"([^()\\ ]{0,16})\(', src[i:])
            if not m:
                i += 1
                continue
            fin = ")" + m.group(1) + '"'
            j = src.find(fin, i + m.end())
            j = n if j < 0 else j + len(fin)
            blanquear(i + 2, j - 1)
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is not a character literal.
            if c == "'" and i > 0 and src[i - 1].isalnum() and i + 1 < n and src[i + 1].isalnum():
                i += 1
                continue
            j = i + 1
            while j < n and src[j] != c and src[j] != "\n":
                j += 2 if src[j] == "\\" else 1
            blanquear(i + 1, min(j, n))
            i = j + 1
        else:
            i += 1
    return "".join(out)


CO_AWAIT = re.compile(r"\bco_await\b")
# `? co_await … : co_await`, the colon not part of a `::`.
CONDICIONAL = re.compile(r"\?\s*co_await\b[^;]*?(?<!:):(?!:)\s*co_await\b")
ABRE = {"(": ")", "[": "]", "{": "}"}


def expresion(txt: str, inicio: int) -> str:
    """The text of the expression that starts at `inicio`: up to a `;` or a
    comma outside any bracket, or the closing bracket of an enclosing one."""
    pila = []
    i = inicio
    while i < len(txt):
        c = txt[i]
        if c in ABRE:
            pila.append(ABRE[c])
        elif c in ")]}":
            if not pila:
                break
            pila.pop()
        elif c in ";," and not pila:
            break
        i += 1
    return txt[inicio:i]


def temporales(expr: str):
    """What the expression holds that g++ 12 may destroy twice."""
    hallados = []
    for m in re.finditer(r"[\[{]", expr):
        antes = expr[: m.start()].rstrip()
        previo = antes[-1:] if antes else ""
        if m.group() == "[":
            # A subscript follows a name, a `]` or a `)`; a lambda does not.
            if previo and (previo.isalnum() or previo in "_])"):
                continue
            if expr[m.start():m.start() + 2] == "[[":
                continue
            hallados.append("lambda")
        else:
            hallados.append("braced temporary")
    return hallados


def revisar(ruta: pathlib.Path):
    src = ruta.read_text(encoding="utf-8", errors="replace")
    txt = sin_comentarios_ni_textos(src)
    for m in CONDICIONAL.finditer(txt):
        linea = txt.count("\n", 0, m.start()) + 1
        texto = " ".join(src.splitlines()[linea - 1].split())
        yield f"{ruta}:{linea}: conditional with co_await in both branches; write an if: {texto}"
    for m in CO_AWAIT.finditer(txt):
        expr = expresion(txt, m.end())
        que = temporales(expr)
        if que:
            linea = txt.count("\n", 0, m.start()) + 1
            texto = " ".join(src.splitlines()[linea - 1].split())
            yield f"{ruta}:{linea}: {que[0]} inside co_await; name it in a local first: {texto}"


def muestra(ruta: str) -> int:
    lineas = pathlib.Path(ruta).read_text(encoding="utf-8").splitlines()
    esperadas = set()
    for n, l in enumerate(lineas, 1):
        if l.rstrip().endswith("// MAL"):
            esperadas.add(n)
        elif l.rstrip().endswith("// MAL ARRIBA"):
            esperadas.add(n - 1)
    halladas = [int(h.split(":")[1]) for h in revisar(pathlib.Path(ruta))]
    if len(halladas) != len(set(halladas)):
        print(f"{ruta}: a line reported twice")
        return 1
    halladas = set(halladas)
    for n in sorted(esperadas - halladas):
        print(f"{ruta}:{n}: not reported: {lineas[n - 1].strip()}")
    for n in sorted(halladas - esperadas):
        print(f"{ruta}:{n}: reported wrongly: {lineas[n - 1].strip()}")
    print(f"{len(esperadas)} marked, {len(halladas)} reported")
    return 0 if esperadas and esperadas == halladas else 1


def main(args):
    if len(args) == 2 and args[0] == "--muestra":
        return muestra(args[1])
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    excepto = set()
    while len(args) >= 2 and args[0] == "--excepto":
        excepto.add(pathlib.Path(args[1]).resolve())
        args = args[2:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    archivos = []
    for a in args:
        p = pathlib.Path(a)
        if p.is_dir():
            # Installed browser tooling is not ours to check.
            archivos += sorted(f for f in p.rglob("*")
                               if f.suffix in EXTENSIONES and "node_modules" not in f.parts)
        else:
            archivos.append(p)
    archivos = [f for f in archivos if f.resolve() not in excepto]
    hallazgos = [h for f in archivos for h in revisar(f)]
    for h in hallazgos:
        print(h)
    print(f"{len(archivos)} files read, {len(hallazgos)} temporaries or conditionals inside co_await")
    return 1 if hallazgos else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
