#!/usr/bin/env python3
"""Servicio: the service's figures under a real systemd, with the unit's own
timings (RestartSec=5, WatchdogSec=30).

Not a test: a measurement, run by hand (as root, about a minute). It makes
the Debian package of a build (cpack), boots the test container of
tests/e2e/fakes/contenedor.py (the same cached Debian 12 tree), installs the
package with apt-get, adds a user with useradd -m and enables the user's
instance, then reports:

  listo       systemctl start until it returns (a Type=notify unit: READY=1),
              and from the program's exec to READY=1 as systemd timed it;
  memoria     VmRSS of the main process after 5 s at rest;
  parar       systemctl stop until it returns, with the unit's result;
  fallo       kill -9 of the main process until a new one is ready;
  bloqueo     SIGSTOP of the main process until a new one is ready;
  seguridad   systemd-analyze security's exposure of the unit, and of the
              unit given by --comparar (a file), when given.

    python3 bench/servicio/servicio.py
    python3 bench/servicio/servicio.py --build build --veces 3 --comparar vieja@.service --json

Run it on cores of its own (taskset) for steady figures.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

RAIZ = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(RAIZ / "tests" / "e2e"))

from fakes.contenedor import Contenedor, motivo_sin_contenedor, raiz  # noqa: E402

UNIDAD = "forjadex-conector@taller.service"


def main() -> int:
    a = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    a.add_argument("--build", default=str(RAIZ / "build"), help="build folder with CPackConfig.cmake")
    a.add_argument("--veces", type=int, default=3, help="repetitions of the quick figures")
    a.add_argument("--comparar", help="another unit file to score (e.g. an older version)")
    a.add_argument("--json", action="store_true")
    op = a.parse_args()
    motivo = motivo_sin_contenedor()
    if motivo:
        print(motivo, file=sys.stderr)
        return 1

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="fjdx-servicio-"))
    subprocess.run(["cpack", "-G", "DEB", "--config", f"{op.build}/CPackConfig.cmake", "-B", str(tmp)],
                   check=True, capture_output=True)
    (deb,) = tmp.glob("*.deb")
    depende = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends", "Recommends"], check=True,
                             capture_output=True, text=True).stdout
    paquetes = sorted({p.split()[0] for linea in depende.splitlines()
                       for p in linea.split(":", 1)[-1].replace("|", ",").split(",") if p.strip()})
    c = Contenedor(raiz(paquetes), nombre=f"fjdx-bench-{os.getpid()}")
    r: dict[str, object] = {}

    def sh(guion: str) -> str:
        return c.ejecutar("sh", "-c", guion).stdout

    def prop(*n: str) -> dict[str, str]:
        salida = c.ejecutar("systemctl", "show", UNIDAD, *(f"--property={x}" for x in n)).stdout
        return dict(l.split("=", 1) for l in salida.splitlines())

    def hasta_nuevo(antes: str, limite: float = 120) -> float:
        fin = time.monotonic() + limite
        while time.monotonic() < fin:
            p = prop("MainPID", "ActiveState")
            if p["ActiveState"] == "active" and p["MainPID"] not in ("0", antes):
                return time.monotonic()
            time.sleep(0.02)
        raise RuntimeError("el servicio no volvió")

    def golpe(senal: str) -> float:
        sh(f"systemctl reset-failed {UNIDAD}")
        antes = prop("MainPID")["MainPID"]
        sh(f"systemctl kill --kill-who=main --signal={senal} {UNIDAD}")
        t = time.monotonic()
        return round(hasta_nuevo(antes) - t, 3)

    try:
        c.arrancar()
        c.copiar(deb, "/root/conector.deb")
        if op.comparar:
            c.copiar(pathlib.Path(op.comparar), "/etc/systemd/system/forjadex-comparada@.service")
        sh("apt-get install -y -q /root/conector.deb >/dev/null && useradd -m taller && "
           f"systemctl daemon-reload && systemctl enable --now {UNIDAD}")
        listo = []
        for _ in range(op.veces):
            sh(f"systemctl stop {UNIDAD}")
            t = time.monotonic()
            sh(f"systemctl start {UNIDAD}")
            d = time.monotonic() - t
            p = prop("ExecMainStartTimestampMonotonic", "ActiveEnterTimestampMonotonic")
            listo.append({"start_s": round(d, 3), "exec_a_ready_s": round(
                (int(p["ActiveEnterTimestampMonotonic"]) - int(p["ExecMainStartTimestampMonotonic"])) / 1e6, 3)})
        r["listo"] = listo
        time.sleep(5)
        r["memoria_kib"] = int(sh(f"grep VmRSS /proc/{prop('MainPID')['MainPID']}/status").split()[1])
        parar = []
        for _ in range(op.veces):
            sh(f"systemctl reset-failed {UNIDAD}")
            t = time.monotonic()
            sh(f"systemctl stop {UNIDAD}")
            parar.append({"stop_s": round(time.monotonic() - t, 3), **prop("Result", "ExecMainStatus")})
            sh(f"systemctl start {UNIDAD}")
        r["parar"] = parar
        r["fallo_s"] = [golpe("SIGKILL") for _ in range(op.veces)]
        r["bloqueo_s"] = golpe("SIGSTOP")
        seguridad = {"unidad": sh(f"systemd-analyze security --no-pager {UNIDAD} | tail -1").strip()}
        if op.comparar:
            seguridad["comparada"] = sh("systemd-analyze security --no-pager "
                                        "forjadex-comparada@taller.service | tail -1").strip()
        r["seguridad"] = seguridad
    finally:
        c.parar()
        subprocess.run(["rm", "-rf", str(tmp)])
    if op.json:
        print(json.dumps(r, ensure_ascii=False, indent=1))
    else:
        for k, v in r.items():
            print(f"{k:12} {v}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
