"""The Debian package, built with CPack from the test build (and from the
arm64 cross build when there is one), installed with dpkg into a throw-away
root, upgraded, removed and purged.

The throw-away root has a dpkg database of its own; the maintainer scripts
run outside it (--force-script-chrootless, with DPKG_ROOT set, which tells
them to leave this machine's systemd alone). Its libraries are this
machine's, so dependencies are checked against this machine instead of
inside the root (--force-depends). dpkg refuses to work as another user than
root, so these tests need root.

What is checked comes from Debian's and systemd's rules, not from the build
files: the files and their modes, the unit's keys, Depends: against the
libraries the program really needs, the program's version, the maintainer
scripts, and that a user's configuration survives an upgrade and a removal.
"""

import gzip
import os
import pathlib
import re
import shutil
import stat
import subprocess

import pytest

from fakes.conector import binario

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="dpkg solo instala como root (también en una raíz de prueba)")

PAQUETE = "forjadex-conector"
UNIDAD = "usr/lib/systemd/system/forjadex-conector@.service"
ARCHIVOS = {
    "usr/bin/conector": 0o755,
    UNIDAD: 0o644,
    "usr/share/man/man1/conector.1.gz": 0o644,
    f"usr/share/doc/{PAQUETE}/copyright": 0o644,
}
QEMU = ["qemu-aarch64"]  # with the multiarch libc6:arm64, as the unit tests
MULTIARCH = {"amd64": "x86_64-linux-gnu", "arm64": "aarch64-linux-gnu"}


def _compilaciones():
    r = [pytest.param(pathlib.Path(binario()).parent, "amd64", id="amd64")]
    arm = os.environ.get("FJDX_ARM64")
    r.append(pytest.param(pathlib.Path(arm) if arm else None, "arm64", id="arm64",
                          marks=pytest.mark.skipif(not arm, reason="sin compilación arm64")))
    return r


def ejecutar(*args, **kw):
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=600, **kw)
    assert r.returncode == 0, f"{' '.join(map(str, args))}:\n{r.stdout}\n{r.stderr}"
    return r.stdout


def construir(compilacion: pathlib.Path, destino: pathlib.Path, version=None) -> pathlib.Path:
    destino.mkdir(parents=True)
    extra = ["-D", f"CPACK_PACKAGE_VERSION={version}"] if version else []
    ejecutar("cpack", "-G", "DEB", "--config", compilacion / "CPackConfig.cmake", "-B", destino,
             *extra)
    debs = list(destino.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


class Raiz:
    """A throw-away root with an empty dpkg database."""

    def __init__(self, ruta: pathlib.Path, arch: str):
        self.ruta = ruta
        admin = ruta / "var/lib/dpkg"
        for d in ("info", "updates", "triggers"):
            (admin / d).mkdir(parents=True)
        (admin / "status").touch()
        (admin / "available").touch()
        self.registro = ruta.parent / "dpkg.log"
        if arch != ejecutar("dpkg", "--print-architecture").strip():
            self.dpkg("--add-architecture", arch)

    def dpkg(self, *args):
        return ejecutar("dpkg", f"--root={self.ruta}", f"--log={self.registro}",
                        "--force-script-chrootless", "--force-depends", *args)

    def estado(self) -> str:
        r = subprocess.run(["dpkg-query", f"--root={self.ruta}", "-W",
                            "-f=${db:Status-Abbrev}${Version}", PAQUETE],
                           capture_output=True, text=True)
        return r.stdout.strip() if r.returncode == 0 else ""

    def archivos(self) -> set[str]:
        """Every file and link under the root, but dpkg's own database and log."""
        r = set()
        for p in self.ruta.rglob("*"):
            rel = p.relative_to(self.ruta).as_posix()
            if rel.startswith("var/lib/dpkg") or p.is_dir() and not p.is_symlink():
                continue
            r.add(rel)
        return r


def leer_unidad(texto: str) -> dict[str, list[tuple[str, str]]]:
    """A unit file as systemd reads it: sections of (key, value), comments
    and blank lines dropped."""
    secciones: dict[str, list[tuple[str, str]]] = {}
    actual = None
    for linea in texto.splitlines():
        linea = linea.strip()
        if not linea or linea[0] in "#;":
            continue
        if linea.startswith("["):
            actual = secciones.setdefault(linea.strip("[]"), [])
            continue
        clave, _, valor = linea.partition("=")
        actual.append((clave.strip(), valor.strip()))
    return secciones


def necesarias(programa: pathlib.Path) -> list[str]:
    """The sonames the program is linked with (DT_NEEDED), as the ELF says."""
    salida = ejecutar("readelf", "-d", programa)
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", salida)


def paquete_de(soname: str, arch: str) -> str:
    """The package of this machine that ships a library, for that architecture."""
    for carpeta in (f"/usr/lib/{MULTIARCH[arch]}", f"/lib/{MULTIARCH[arch]}"):
        ruta = pathlib.Path(carpeta) / soname
        if ruta.exists():
            r = subprocess.run(["dpkg", "-S", str(ruta)], capture_output=True, text=True)
            if r.returncode != 0:  # merged /usr: dpkg may know it by its other name
                r = subprocess.run(["dpkg", "-S", str(ruta.resolve())], capture_output=True,
                                   text=True)
            if r.returncode == 0:
                return r.stdout.split(":")[0].strip()
    raise AssertionError(f"ningún paquete de {arch} trae {soname}")


def comprobar_instalado(raiz: Raiz, deb: pathlib.Path, arch: str, compilacion: pathlib.Path):
    # The files, where Debian expects them, root's and with their modes.
    nuestros = {a for a in raiz.archivos() if not a.startswith("home/")}
    assert nuestros == set(ARCHIVOS)
    for rel, modo in ARCHIVOS.items():
        st = (raiz.ruta / rel).stat()
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (modo, 0, 0), rel
    listado = raiz.dpkg("-L", PAQUETE).split()
    assert set(ARCHIVOS) <= {l.lstrip("/") for l in listado}

    # Shipped, not started: nothing enabled under /etc.
    assert not (raiz.ruta / "etc").exists()

    programa = raiz.ruta / "usr/bin/conector"
    correr = (QEMU if arch == "arm64" else []) + [programa, "--version"]
    assert ejecutar(*correr) == "Conector Forjadex 2.0.0\n"
    # Stripped: no symbol table nor debugging sections (the build's own
    # binary has a symbol table).
    secciones = ejecutar("readelf", "-S", "-W", programa)
    assert ".symtab" not in secciones and ".debug_info" not in secciones
    assert ".symtab" in ejecutar("readelf", "-S", "-W", compilacion / "conector")

    # Control fields.
    campos = {c: ejecutar("dpkg-deb", "-f", deb, c).strip()
              for c in ("Package", "Version", "Architecture", "Depends", "Section")}
    assert campos["Package"] == PAQUETE and campos["Architecture"] == arch
    depende = {d.split()[0].split(":")[0] for d in re.split(r"\s*[,|]\s*", campos["Depends"]) if d}
    for soname in necesarias(programa):
        assert paquete_de(soname, arch) in depende, (soname, campos["Depends"])
    assert not any(d.endswith("-dev") for d in depende), campos["Depends"]
    assert re.search(r"\blibc6 \(>= [0-9.]+\)", campos["Depends"]), campos["Depends"]
    if arch == ejecutar("dpkg", "--print-architecture").strip():
        # The package installs on this very machine as it is.
        for d in depende:
            r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", d], capture_output=True,
                               text=True)
            assert "install ok installed" in r.stdout, d

    # The manual page names every option the program lists.
    ayuda = subprocess.run((QEMU if arch == "arm64" else []) + [str(programa), "--help"],
                           capture_output=True, text=True, timeout=60).stderr
    opciones = re.findall(r"^\s+-([a-z-]+)", ayuda, re.M)
    assert {"oculto", "red", "puerto", "instalar-servicio", "version"} <= set(opciones)
    man = gzip.decompress((raiz.ruta / "usr/share/man/man1/conector.1.gz").read_bytes()).decode()
    for o in opciones:
        assert "\\-\\-" + o.replace("-", "\\-") in man, o


def comprobar_unidad(raiz: Raiz, tmp: pathlib.Path):
    texto = (raiz.ruta / UNIDAD).read_text()
    u = leer_unidad(texto)
    servicio = dict(u["Service"])
    # One value per key, so that the dict above loses nothing; the system
    # call filter is the one key given twice (an allow list, then what it
    # takes away).
    claves = [k for k, _ in u["Service"]]
    assert sorted(k for k in set(claves) if claves.count(k) > 1) == ["SystemCallFilter"]
    esperado = {
        "Type": "notify",
        "NotifyAccess": "main",
        "User": "%I",
        "Environment": "FJDX_SERVICIO=1",
        "Restart": "on-failure",
        "NoNewPrivileges": "yes",
        "ProtectSystem": "strict",
        "ProtectHome": "read-only",
        "ReadWritePaths": "-/home/%I/.config/Forjadex-Conector",
        "PrivateTmp": "yes",
    }
    for k, v in esperado.items():
        assert servicio.get(k) == v, (k, servicio.get(k))
    assert set(servicio["RestrictAddressFamilies"].split()) == {
        "AF_INET", "AF_INET6", "AF_NETLINK", "AF_UNIX"}
    assert servicio["ExecStart"].split()[0].strip('"') == "/usr/bin/conector"
    assert "--oculto" in servicio["ExecStart"].split()
    assert int(servicio["WatchdogSec"]) > 0
    # The folder is made before the start, as root ("+"), and a failure
    # there is left to the program to explain ("-").
    assert servicio["ExecStartPre"].startswith(("-+/", "+-/")), servicio["ExecStartPre"]
    # Restarts are limited: a start limit in [Unit], and a pause between tries.
    unidad = dict(u["Unit"])
    assert int(unidad["StartLimitBurst"]) >= 1 and int(unidad["StartLimitIntervalSec"]) > 0
    assert int(unidad["StartLimitIntervalSec"]) > int(unidad["StartLimitBurst"]) * int(
        servicio["RestartSec"])
    assert dict(u["Install"])["WantedBy"] == "multi-user.target"

    # systemd's own check, on an instance, in a root that holds the package's
    # files and systemd's targets (this machine's).
    sd = tmp / "systemd"
    shutil.copytree(raiz.ruta / "usr", sd / "usr", symlinks=True)
    for t in pathlib.Path("/lib/systemd/system").glob("*.target"):
        shutil.copy(t, sd / "usr/lib/systemd/system" / t.name, follow_symlinks=False)
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", f"--root={sd}",
                        "forjadex-conector@ana.service"], capture_output=True, text=True)
    assert (r.returncode, r.stderr.strip()) == (0, ""), r.stderr


@pytest.mark.parametrize("compilacion, arch", _compilaciones())
def test_instalar_actualizar_y_quitar(compilacion, arch, tmp_path):
    viejo = construir(compilacion, tmp_path / "viejo", version="1.9.0")
    nuevo = construir(compilacion, tmp_path / "nuevo")
    assert nuevo.name == f"{PAQUETE}_2.0.0_{arch}.deb"
    raiz = Raiz(tmp_path / "raiz", arch)

    # A user's configuration, there before the package and after it.
    carpeta = raiz.ruta / "home/ana/.config/Forjadex-Conector"
    carpeta.mkdir(parents=True, mode=0o700)
    config = carpeta / "conector.json"
    config.write_text('{"Site": "https://taller.example", "Codigo": "123456"}')
    config.chmod(0o600)
    antes = (config.read_bytes(), stat.S_IMODE(config.stat().st_mode))

    raiz.dpkg("-i", viejo)
    assert raiz.estado() == "ii 1.9.0"
    raiz.dpkg("-i", nuevo)  # an upgrade
    assert raiz.estado() == "ii 2.0.0"
    assert (config.read_bytes(), stat.S_IMODE(config.stat().st_mode)) == antes

    comprobar_instalado(raiz, nuevo, arch, compilacion)
    comprobar_unidad(raiz, tmp_path)

    raiz.dpkg("-r", PAQUETE)
    assert raiz.archivos() == {"home/ana/.config/Forjadex-Conector/conector.json"}
    raiz.dpkg("--purge", PAQUETE)
    assert raiz.estado() == ""
    assert raiz.archivos() == {"home/ana/.config/Forjadex-Conector/conector.json"}
    assert (config.read_bytes(), stat.S_IMODE(config.stat().st_mode)) == antes
    assert not (raiz.ruta / "usr").exists() or not any((raiz.ruta / "usr").rglob("*"))


@pytest.fixture(scope="module")
def guiones(tmp_path_factory):
    """The maintainer scripts of the package of the test build."""
    tmp = tmp_path_factory.mktemp("guiones")
    deb = construir(pathlib.Path(binario()).parent, tmp / "deb")
    ejecutar("dpkg-deb", "-e", deb, tmp / "control")
    return tmp / "control"


INSTANCIAS = "forjadex-conector@*.service"


@pytest.mark.parametrize("con_systemd", [True, False], ids=["con-systemd", "sin-systemd"])
@pytest.mark.parametrize("dpkg_root", ["", "/tmp/otra-raiz"], ids=["aqui", "otra-raiz"])
@pytest.mark.parametrize("guion, argumentos, llamadas", [
    ("postinst", ["configure"], ["daemon-reload"]),
    ("postinst", ["configure", "1.9.0"], ["daemon-reload", f"try-restart {INSTANCIAS}"]),
    ("prerm", ["remove"], [f"stop {INSTANCIAS}"]),
    ("prerm", ["upgrade", "2.0.0"], []),
    ("postrm", ["remove"], ["daemon-reload", f"reset-failed {INSTANCIAS}"]),
    ("postrm", ["purge"], ["daemon-reload", f"reset-failed {INSTANCIAS}"]),
    ("postrm", ["upgrade", "2.0.0"], []),
], ids=["instalar", "actualizar", "quitar", "prerm-actualizar", "postrm-quitar", "purgar",
        "postrm-actualizar"])
def test_los_guiones_solo_tocan_systemd_en_marcha(guiones, tmp_path, guion, argumentos, llamadas,
                                                 dpkg_root, con_systemd):
    # A systemctl that only records how it was called comes first on PATH,
    # and /run is a private tmpfs where "systemd is running" is ours to say.
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    registro = tmp_path / "llamadas"
    (bin_ / "systemctl").write_text(f'#!/bin/sh\necho "$*" >> {registro}\n')
    (bin_ / "systemctl").chmod(0o755)
    env = {"PATH": f"{bin_}:/usr/bin:/bin", "DPKG_ROOT": dpkg_root}
    preparar = "mount -t tmpfs none /run" + (" && mkdir -p /run/systemd/system" if con_systemd else "")
    ejecutar("unshare", "-m", "sh", "-c", preparar + ' && exec "$@"', "sh",
             guiones / guion, *argumentos, env=env)
    visto = registro.read_text().splitlines() if registro.exists() else []
    assert visto == (llamadas if con_systemd and not dpkg_root else [])
    assert not (guiones / "preinst").exists()


@pytest.mark.parametrize("argumento, quedan", [("remove", True), ("purge", False)])
def test_purgar_quita_los_enlaces_que_activaban_instancias(guiones, tmp_path, argumento, quedan):
    # systemctl enable makes these links; a purge takes them, and only them,
    # so that no instance of a missing unit is left wanted at boot.
    raiz = tmp_path / "raiz"
    quiere = raiz / "etc/systemd/system/multi-user.target.wants"
    quiere.mkdir(parents=True)
    nuestros = [quiere / "forjadex-conector@ana.service", quiere / "forjadex-conector@pi.service"]
    for e in nuestros:
        e.symlink_to("/usr/lib/systemd/system/forjadex-conector@.service")
    ajeno = quiere / "ssh.service"
    ajeno.symlink_to("/usr/lib/systemd/system/ssh.service")
    ejecutar(guiones / "postrm", argumento, env={"PATH": "/usr/bin:/bin", "DPKG_ROOT": str(raiz)})
    assert [e.is_symlink() for e in nuestros] == [quedan, quedan]
    assert ajeno.is_symlink()
