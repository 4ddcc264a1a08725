// Runs the program under test, the real binary, in a home of its own.
//
// iniciarConector() makes a temporary folder with HOME and XDG_CONFIG_HOME
// inside it (so the program's folder is <config>/Forjadex-Conector), puts a
// do-nothing `xdg-open` first on PATH so no desktop is ever reached, writes
// conector.json when given one, starts `conector --oculto --puerto=<free>`
// with the extra arguments, and waits until the control page answers.
// parar() ends the process (if still running) and removes the folder.
//
// In a discovery lab the program runs through `envoltorio` (the prefix that
// enters the lab's namespace) on a `puerto` of its own there, and the test
// and the browser reach it through `puente`, a port of this machine's
// 127.0.0.1 that leads to it.
//
// The binary is $CONECTOR, else build/conector of this tree. Only loopback
// addresses are contacted.

import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { RAIZ } from './api_falsa.mjs';

export function binario() {
  return process.env.CONECTOR || path.join(RAIZ, 'build', 'conector');
}

export function puertoLibre() {
  return new Promise((ok, mal) => {
    const s = net.createServer();
    s.on('error', mal);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

export const dormir = (ms) => new Promise((ok) => setTimeout(ok, ms));

// One GET to 127.0.0.1:puerto; resolves with the status and body, or rejects.
export function pedir(puerto, ruta, cabeceras = {}) {
  return new Promise((ok, mal) => {
    const r = http.get({ host: '127.0.0.1', port: puerto, path: ruta, headers: cabeceras, timeout: 2000 }, (res) => {
      const trozos = [];
      res.on('data', (t) => trozos.push(t));
      res.on('end', () => ok({ status: res.statusCode, cuerpo: Buffer.concat(trozos).toString('utf8') }));
    });
    r.on('timeout', () => r.destroy(new Error('sin respuesta')));
    r.on('error', mal);
  });
}

export async function iniciarConector({
  args = [], config = null, env = {}, envoltorio = [], puerto: puertoDado = null, puente = null,
} = {}) {
  const raiz = await fs.mkdtemp(path.join(os.tmpdir(), 'fjdx-web-'));
  const home = path.join(raiz, 'home');
  const xdg = path.join(raiz, 'config');
  const bin = path.join(raiz, 'bin');
  const carpeta = path.join(xdg, 'Forjadex-Conector');
  for (const d of [home, xdg, bin]) await fs.mkdir(d, { recursive: true });
  await fs.writeFile(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  if (config) {
    await fs.mkdir(carpeta, { recursive: true, mode: 0o700 });
    await fs.writeFile(path.join(carpeta, 'conector.json'), JSON.stringify(config), { mode: 0o600 });
  }
  const entorno = Object.fromEntries(Object.entries(process.env)
    .filter(([k]) => !k.startsWith('XDG_') && k !== 'FJDX_SERVICIO'));
  Object.assign(entorno, {
    HOME: home, XDG_CONFIG_HOME: xdg, PATH: `${bin}:${process.env.PATH || '/usr/bin:/bin'}`,
  }, env);

  const propio = puertoDado ?? await puertoLibre();
  const puerto = puente ?? propio;
  let salida = '';
  const orden = [...envoltorio, binario(), '--oculto', `--puerto=${propio}`, ...args];
  const proc = spawn(orden[0], orden.slice(1), { env: entorno, stdio: ['ignore', 'pipe', 'pipe'] });
  proc.stdout.on('data', (t) => { salida += t; });
  proc.stderr.on('data', (t) => { salida += t; });
  const fin = new Promise((ok) => proc.on('exit', (codigoSalida) => ok(codigoSalida)));

  const c = {
    puerto,
    url: `http://127.0.0.1:${puerto}/`,
    salida: () => salida,
    fin,  // resolves with the exit status
    vivo: () => proc.exitCode === null && proc.signalCode === null,
    async leerConfig() {
      return JSON.parse(await fs.readFile(path.join(carpeta, 'conector.json'), 'utf8'));
    },
    async parar() {
      if (c.vivo()) {
        proc.kill('SIGTERM');
        const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await fin;
        clearTimeout(t);
      }
      await fs.rm(raiz, { recursive: true, force: true });
    },
  };

  const limite = Date.now() + 15000;
  for (;;) {
    if (!c.vivo()) {
      await c.parar();
      throw new Error(`el programa terminó al arrancar:\n${salida}`);
    }
    try {
      await pedir(puerto, '/');
      return c;
    } catch {
      if (Date.now() > limite) {
        await c.parar();
        throw new Error(`la página de control no contesta en 15 s:\n${salida}`);
      }
      await dormir(50);
    }
  }
}
