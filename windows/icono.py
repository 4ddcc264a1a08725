"""Makes the Windows program's icon (an .ico with PNG images of 16, 24, 32,
48, 64, 128 and 256 pixels) from the control page's icon, so both stay the
same drawing:

    python3 icono.py src/servidor/icono.svg conector.ico

Reads the small subset of SVG that file uses: a rounded <rect> and <path>s
made of M, L and Z (filled, with fill-opacity, or stroked with round ends),
in a square viewBox. Each pixel is the average of 4 x 4 samples.
"""

from __future__ import annotations

import math
import re
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

TAMANOS = (16, 24, 32, 48, 64, 128, 256)
MUESTRAS = 4


def color(texto: str) -> tuple[float, float, float]:
    texto = texto.lstrip("#")
    if len(texto) == 3:
        texto = "".join(c * 2 for c in texto)
    return tuple(int(texto[i:i + 2], 16) / 255 for i in (0, 2, 4))


def trazos(d: str) -> list[tuple[list[tuple[float, float]], bool]]:
    """The path's sub-paths: their points and whether each is closed."""
    partes, actual, cerrado = [], [], False
    fichas = re.findall(r"[MLZmlz]|-?\d*\.?\d+(?:e-?\d+)?", d)
    i, orden = 0, "M"
    while i < len(fichas):
        f = fichas[i]
        if f in "MLZmlz":
            if f.upper() == "Z":
                partes.append((actual, True))
                actual = []
            elif f.upper() == "M" and actual:
                partes.append((actual, False))
                actual = []
            orden = "L" if f.upper() == "M" else f.upper()
            i += 1
            continue
        actual.append((float(fichas[i]), float(fichas[i + 1])))
        i += 2
    if actual:
        partes.append((actual, cerrado))
    return partes


def dentro(x: float, y: float, puntos: list[tuple[float, float]]) -> bool:
    c = False
    for (x1, y1), (x2, y2) in zip(puntos, puntos[1:] + puntos[:1]):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            c = not c
    return c


def cerca(x: float, y: float, puntos, mitad: float) -> bool:
    for (x1, y1), (x2, y2) in zip(puntos, puntos[1:]):
        dx, dy = x2 - x1, y2 - y1
        t = max(0.0, min(1.0, ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy or 1)))
        if math.hypot(x - x1 - t * dx, y - y1 - t * dy) <= mitad:
            return True
    return False


def figuras(svg: str):
    """(test(x, y) -> bool, (r, g, b), opacity) for each shape, in order."""
    raiz = ET.fromstring(svg)
    vista = float(raiz.get("viewBox").split()[2])
    r = []
    for e in raiz.iter():
        nombre = e.tag.split("}")[-1]
        if nombre == "rect":
            w, h = float(e.get("width")), float(e.get("height"))
            rx = float(e.get("rx", "0"))

            def rect(x, y, w=w, h=h, rx=rx):
                if not (0 <= x <= w and 0 <= y <= h):
                    return False
                cx, cy = min(max(x, rx), w - rx), min(max(y, rx), h - rx)
                return math.hypot(x - cx, y - cy) <= rx
            r.append((rect, color(e.get("fill")), 1.0))
        elif nombre == "path":
            partes = trazos(e.get("d"))
            if e.get("fill", "") not in ("", "none"):
                for puntos, _ in partes:
                    r.append((lambda x, y, p=puntos: dentro(x, y, p), color(e.get("fill")),
                              float(e.get("fill-opacity", "1"))))
            if e.get("stroke", "none") != "none":
                mitad = float(e.get("stroke-width", "1")) / 2
                for puntos, cerrado in partes:
                    p = puntos + puntos[:1] if cerrado else puntos
                    r.append((lambda x, y, p=p: cerca(x, y, p, mitad), color(e.get("stroke")), 1.0))
    return vista, r


def imagen(vista: float, formas, n: int) -> bytes:
    filas = bytearray()
    paso = vista / n
    for j in range(n):
        filas.append(0)  # PNG filter: none
        for i in range(n):
            acum = [0.0, 0.0, 0.0, 0.0]
            for sj in range(MUESTRAS):
                for si in range(MUESTRAS):
                    x = (i + (si + 0.5) / MUESTRAS) * paso
                    y = (j + (sj + 0.5) / MUESTRAS) * paso
                    rgb, a = (0.0, 0.0, 0.0), 0.0
                    for prueba, c, o in formas:
                        if prueba(x, y):
                            na = o + a * (1 - o)
                            rgb = tuple((c[k] * o + rgb[k] * a * (1 - o)) / na for k in range(3))
                            a = na
                    for k in range(3):
                        acum[k] += rgb[k] * a
                    acum[3] += a
            a = acum[3] / MUESTRAS ** 2
            rgb = [acum[k] / acum[3] if acum[3] else 0 for k in range(3)]
            filas += bytes(round(v * 255) for v in (*rgb, a))
    return png(n, bytes(filas))


def png(n: int, filas: bytes) -> bytes:
    def trozo(tipo: bytes, datos: bytes) -> bytes:
        return struct.pack(">I", len(datos)) + tipo + datos + struct.pack(">I", zlib.crc32(tipo + datos))
    return (b"\x89PNG\r\n\x1a\n" + trozo(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + trozo(b"IDAT", zlib.compress(filas, 9)) + trozo(b"IEND", b""))


def main() -> None:
    with open(sys.argv[1], encoding="utf-8") as f:
        vista, formas = figuras(f.read())
    imagenes = [imagen(vista, formas, n) for n in TAMANOS]
    cabecera = struct.pack("<HHH", 0, 1, len(imagenes))
    desplazamiento = 6 + 16 * len(imagenes)
    entradas = b""
    for n, datos in zip(TAMANOS, imagenes):
        entradas += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(datos), desplazamiento)
        desplazamiento += len(datos)
    with open(sys.argv[2], "wb") as f:
        f.write(cabecera + entradas + b"".join(imagenes))


if __name__ == "__main__":
    main()
