// The workshop site for the browser tests: the same fake site (with its
// Supabase project) that the end-to-end tests use, tests/e2e/fakes/sitio_falso.py,
// started through `python3 -m fakes.sitio_cli`, so that the two test suites
// meet one site. The account is `email`/`clave`, the site's name "Taller de
// Ana", `impresoras` the workshop's printer list in "ajustes", and
// "refresco-guardado" a saved session's refresh token the site accepts.

import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const E2E = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'e2e');

export function sitioFalso({ email = 'ana@taller.example', clave = 'secreta', impresoras = [] } = {}) {
  const pedido = {
    usuarios: { [email]: clave },
    app_name: 'Taller de Ana',
    docs: { ajustes: { impresoras } },
    refrescos: ['refresco-guardado'],
  };
  return new Promise((ok, mal) => {
    const p = spawn('/usr/bin/python3', ['-m', 'fakes.sitio_cli', JSON.stringify(pedido)],
      { cwd: E2E, stdio: ['pipe', 'pipe', 'inherit'] });
    const fin = new Promise((r) => p.on('exit', r));
    const cerrar = async () => { p.stdin.end(); await fin; };
    readline.createInterface({ input: p.stdout }).once('line', (l) => ok({ ...JSON.parse(l), cerrar }));
    p.on('error', mal);
    fin.then((c) => mal(new Error(`el sitio falso terminó (${c}) sin decir nada`)));
  });
}
