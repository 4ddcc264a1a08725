"""A real systemd, booted in a throw-away Debian 12 container, for the tests
of the service as a user installs and runs it.

The root file system is made once per machine with mmdebstrap and kept in
CACHE as rootfs-<key>, where the key is a hash of the suite, the package list
and RECETA (bump it when the way the tree is made changes); trees of other
keys that no run used for two weeks are removed when a new one is made. The list holds
what a booted systemd needs and whatever the caller adds (the package's own
dependencies), so that installing the package inside needs no network. Only
making the tree talks to a network, and only to the Debian mirrors apt is
configured with.

Each run boots that tree read-only under an overlay whose upper layer is a
tmpfs, with systemd-nspawn and a private network (only its own loopback,
until a test joins it to a namespace of its own). The nspawn process and
everything below it live in cgroups made for the run. Commands run inside
through nsenter on the container's first process. parar() leaves nothing:
no process, no mount, no cgroup, no folder.

What the machine must have is said by motivo_sin_contenedor(): root,
systemd-nspawn (systemd-container), mmdebstrap, overlayfs and the writable
cgroup trees nspawn needs. Without them the tests skip with that reason.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

CACHE = pathlib.Path(os.environ.get("FJDX_CACHE_CONTENEDOR", "/var/cache/forjadex-pruebas"))
SUITE = "bookworm"
RECETA = 1
OLVIDO = 14 * 24 * 3600  # seconds unused after which another tree is removed
# A booted systemd with its bus and journal, and useradd.
BASE = ["systemd", "systemd-sysv", "dbus", "passwd"]
CGROUPS = [pathlib.Path("/sys/fs/cgroup/systemd"), pathlib.Path("/sys/fs/cgroup/unified")]
HERRAMIENTAS = {"systemd-nspawn": "systemd-container", "mmdebstrap": "mmdebstrap",
                "nsenter": "util-linux", "ip": "iproute2"}


def _orden(*args, timeout=120, comprobar=True, **kw) -> subprocess.CompletedProcess:
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=timeout, **kw)
    if comprobar and r.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, args))} terminó con {r.returncode}:\n"
                           f"{r.stdout}\n{r.stderr}")
    return r


def _cgroups() -> list[pathlib.Path]:
    """The cgroup trees nspawn writes to on this machine: the named systemd
    v1 tree and the unified one (hybrid), or the unified one alone (v2)."""
    raiz = pathlib.Path("/sys/fs/cgroup")
    if (raiz / "cgroup.controllers").exists():
        return [raiz]
    return [c for c in CGROUPS if c.is_dir()]


def motivo_sin_contenedor() -> str | None:
    """None when a container can be booted here, else why not."""
    if os.geteuid() != 0:
        return "arrancar un systemd en un contenedor necesita root"
    for h, paquete in HERRAMIENTAS.items():
        if not shutil.which(h):
            return (f"falta {h} (paquete {paquete}); scripts/instalar-dependencias.sh --tests "
                    "lo instala")
    if "overlay" not in pathlib.Path("/proc/filesystems").read_text():
        return "el núcleo no tiene overlayfs para la capa desechable del contenedor"
    trees = _cgroups()
    if not trees or not all(os.access(t, os.W_OK) for t in trees):
        return "no hay un árbol de cgroups escribible para systemd-nspawn"
    return None


def _fuentes() -> list[str]:
    """The Debian sources of this machine's apt, as one-line entries."""
    r = _orden("apt-get", "indextargets", "--format", "$(REPO_URI) $(RELEASE)",
               "Created-By: Packages")
    vistas = set()
    for linea in r.stdout.splitlines():
        uri, _, release = linea.partition(" ")
        if release.split("-")[0] == SUITE and "debian" in uri:
            vistas.add(f"deb {uri} {release} main")
    if not vistas:
        raise RuntimeError(f"apt no tiene fuentes de Debian {SUITE}: no puedo hacer la raíz")
    return sorted(vistas)


def _usado(arbol: pathlib.Path) -> None:
    """Marks a tree as booted now, beside it (the tree itself may be the
    read-only layer of a running container)."""
    arbol.with_name(arbol.name + ".usado").touch()


def raiz(extra: list[str]) -> pathlib.Path:
    """The root file system with BASE and `extra` installed, made when it is
    not in CACHE yet. Concurrent callers wait for one another (a lock file),
    and a tree is only put in place whole (a rename)."""
    paquetes = sorted(set(BASE) | set(extra))
    clave = hashlib.sha256(json.dumps([SUITE, RECETA, paquetes]).encode()).hexdigest()[:16]
    destino = CACHE / f"rootfs-{clave}"
    if destino.is_dir():
        _usado(destino)
        return destino
    CACHE.mkdir(parents=True, exist_ok=True)
    with open(CACHE / ".cerrojo", "w") as cerrojo:
        fcntl.flock(cerrojo, fcntl.LOCK_EX)
        if destino.is_dir():
            return destino
        # Half-made trees of runs that were cut short; only the holder of
        # the lock makes trees.
        for resto in CACHE.glob(".obra-*"):
            shutil.rmtree(resto, ignore_errors=True)
        # Trees of other package lists that no run has booted for OLVIDO.
        for viejo in CACHE.glob("rootfs-*"):
            marca = viejo.with_name(viejo.name + ".usado")
            visto = (marca if marca.exists() else viejo).stat().st_mtime
            if viejo.is_dir() and time.time() - visto > OLVIDO:
                shutil.rmtree(viejo, ignore_errors=True)
                marca.unlink(missing_ok=True)
        obra = CACHE / f".obra-{clave}-{os.getpid()}"
        try:
            _orden("mmdebstrap", "--variant=apt", "--quiet", "--dpkgopt=force-unsafe-io",
                   "--include=" + ",".join(paquetes), SUITE, obra, *_fuentes(), timeout=900)
            # The machine's name comes from the run; an empty machine-id makes
            # systemd give each boot a new one.
            (obra / "etc/machine-id").write_text("")
            obra.rename(destino)
            _usado(destino)
        finally:
            shutil.rmtree(obra, ignore_errors=True)
    return destino


class Contenedor:
    """One boot of a root file system (raiz()) with systemd as its first
    process. arrancar() boots it and waits until systemd has finished
    starting; parar() ends it and removes every trace, also after a failed
    arrancar()."""

    def __init__(self, rootfs: pathlib.Path, nombre: str | None = None):
        self.rootfs = rootfs
        self.nombre = nombre or f"fjdx-{os.getpid()}"
        self.pid = 0  # the container's first process, as this machine sees it
        self._nspawn: subprocess.Popen | None = None
        self._dir = pathlib.Path(tempfile.mkdtemp(prefix="fjdx-nspawn-"))
        self.arbol = self._dir / "m"
        self._capa = self._dir / "t"
        self._montados: list[pathlib.Path] = []
        self._cgroups = [c / self.nombre for c in _cgroups()]
        self.registro = self._dir / "nspawn.log"

    # --- life -----------------------------------------------------------------

    def arrancar(self, plazo: float = 90) -> "Contenedor":
        self._capa.mkdir()
        self.arbol.mkdir()
        _orden("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", self._capa)
        self._montados.append(self._capa)
        (self._capa / "u").mkdir()
        (self._capa / "w").mkdir()
        _orden("mount", "-t", "overlay", "overlay", "-o",
               f"lowerdir={self.rootfs},upperdir={self._capa}/u,workdir={self._capa}/w", self.arbol)
        self._montados.append(self.arbol)
        (self.arbol / "etc/hostname").write_text(self.nombre + "\n")
        for c in self._cgroups:
            c.mkdir()
        # nspawn starts in the run's own cgroups, so what it makes there (its
        # payload and supervisor groups) can be found and removed afterwards.
        entrar = "; ".join(f'echo $$ > "{c}/cgroup.procs"' for c in self._cgroups)
        with open(self.registro, "wb") as salida:
            self._nspawn = subprocess.Popen(
                ["sh", "-c", entrar + '; exec "$@"', "sh", "systemd-nspawn", "-b", "-q",
                 "-D", str(self.arbol), "-M", self.nombre, "--register=no", "--keep-unit",
                 "--console=pipe", "--private-network"],
                stdin=subprocess.DEVNULL, stdout=salida, stderr=subprocess.STDOUT)
        fin = time.monotonic() + plazo
        while not self.pid:
            self._vivo()
            hijos = pathlib.Path(f"/proc/{self._nspawn.pid}/task/{self._nspawn.pid}/children")
            # nspawn's first child only forks the container's first process
            # and ends; that one becomes systemd.
            for hijo in self._leer(hijos).split():
                if self._leer(pathlib.Path(f"/proc/{hijo}/comm")).strip() in ("systemd", "init"):
                    self.pid = int(hijo)
            if self.pid:
                break
            if time.monotonic() > fin:
                raise RuntimeError("systemd-nspawn no arrancó el contenedor")
            else:
                time.sleep(0.05)
        while True:
            self._vivo()
            r = self.ejecutar("systemctl", "is-system-running", comprobar=False, timeout=30)
            if r.stdout.strip() in ("running", "degraded"):
                return self
            if time.monotonic() > fin:
                raise RuntimeError(f"systemd no terminó de arrancar: {r.stdout.strip()}")
            time.sleep(0.1)

    @staticmethod
    def _leer(ruta: pathlib.Path) -> str:
        try:
            return ruta.read_text()
        except OSError:
            return ""

    def _vivo(self):
        if self._nspawn.poll() is not None:
            raise RuntimeError(f"systemd-nspawn terminó con {self._nspawn.returncode}:\n"
                               + self.registro.read_text(errors="replace"))

    def parar(self) -> None:
        """A clean poweroff when the container allows it, else a stop and,
        as the last resort, every process left in the run's cgroups is
        killed; then the mounts, the cgroups and the folder go."""
        p = self._nspawn
        if p and p.poll() is None:
            if self.pid:
                self.ejecutar("systemctl", "poweroff", "--no-block", comprobar=False, timeout=10)
            for s in (None, signal.SIGTERM, signal.SIGTERM):
                if s:
                    p.send_signal(s)
                try:
                    p.wait(15)
                    break
                except subprocess.TimeoutExpired:
                    pass
        self._matar_restos()
        if p and p.poll() is None:
            p.kill()
            p.wait(10)
        for m in reversed(self._montados):
            subprocess.run(["umount", "-l", str(m)], capture_output=True)
        self._montados.clear()
        for c in self._cgroups:
            self._borrar_cgroup(c)
        # nspawn leaves an empty folder per machine name on a disk-backed /run.
        try:
            pathlib.Path(f"/run/systemd/nspawn/propagate/{self.nombre}").rmdir()
        except OSError:
            pass
        shutil.rmtree(self._dir, ignore_errors=True)

    def _matar_restos(self) -> None:
        for c in self._cgroups:
            if not c.is_dir():
                continue
            for _ in range(50):
                pids = [int(x) for f in c.rglob("cgroup.procs") for x in f.read_text().split()]
                if not pids:
                    break
                for pid in pids:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                time.sleep(0.1)

    @staticmethod
    def _borrar_cgroup(c: pathlib.Path) -> None:
        if not c.is_dir():
            return
        for d in sorted((x for x in c.rglob("*") if x.is_dir()), key=lambda x: -len(x.parts)):
            try:
                d.rmdir()
            except OSError:
                pass
        try:
            c.rmdir()
        except OSError:
            pass

    def restos(self) -> list[str]:
        """What of this run is still on the machine (for the test of the
        cleanup itself)."""
        r = []
        if self._nspawn and self._nspawn.poll() is None:
            r.append(f"proceso {self._nspawn.pid}")
        r += [f"cgroup {c}" for c in self._cgroups if c.exists()]
        montajes = pathlib.Path("/proc/self/mounts").read_text()
        r += [f"montaje {m}" for m in (self.arbol, self._capa) if f" {m} " in montajes]
        if self._dir.exists():
            r.append(f"carpeta {self._dir}")
        return r

    # --- inside -----------------------------------------------------------------

    def ejecutar(self, *args, comprobar=True, timeout=60, entrada=None) -> subprocess.CompletedProcess:
        """A command run inside the container, as its root. Its root and
        working folders are taken from the container's first process as
        well: where nspawn could not pivot the root (a machine that is
        itself a chroot), the mount namespace alone would leave this
        machine's root."""
        return _orden("nsenter", "-t", self.pid, "-a", "-r", "-w", "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                      "LANG=C.UTF-8", *args, comprobar=comprobar, timeout=timeout, input=entrada)

    def en_red(self) -> list[str]:
        """The prefix that runs one of this machine's programs inside the
        container's network namespace only (its files stay this machine's)."""
        return ["nsenter", "-t", str(self.pid), "-n"]

    def copiar(self, origen: pathlib.Path, destino: str) -> None:
        """Puts a file of this machine at `destino` inside (through the overlay)."""
        d = self.arbol / destino.lstrip("/")
        d.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(origen, d)
