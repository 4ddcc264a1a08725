// The search card against a real search: the program runs in a discovery
// lab (tests/e2e/fakes/lab.py: two network namespaces joined by a veth pair,
// fake printers of every family in one, the program alone in the other), the
// browser on this machine reaches it through the lab's bridge, and the
// program reaches the fake workshop site through another. Nothing reaches
// the machine's real network. Where no lab can be made (no root, no `ip`),
// the test is skipped with the reason.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import { describe, test } from 'node:test';
import { RAIZ } from './lib/api_falsa.mjs';
import { iniciarConector } from './lib/conector.mjs';
import { abrirNavegador, sinErrores, texto } from './lib/navegador.mjs';
import { sitioFalso } from './lib/sitio_falso.mjs';

const HOSTS = { klipper: 21, prusa: 23, octoprint: 24, creality: 25, bambu: 28, elegoo: 29, flashforge: 30, web: 31 };

// Starts the lab (python3 -m fakes.lab_cli) and resolves with its line of
// JSON and a function that removes it.
function abrirLab(pedido) {
  return new Promise((ok, mal) => {
    const p = spawn('/usr/bin/python3', ['-m', 'fakes.lab_cli', JSON.stringify(pedido)],
      { cwd: path.join(RAIZ, 'tests', 'e2e'), stdio: ['pipe', 'pipe', 'inherit'] });
    const fin = new Promise((r) => p.on('exit', r));
    const cerrar = async () => { p.stdin.end(); await fin; };
    readline.createInterface({ input: p.stdout }).once('line', (l) => ok({ ...JSON.parse(l), cerrar }));
    p.on('error', mal);
    fin.then((c) => mal(new Error(`el laboratorio terminó (${c}) sin decir nada`)));
  });
}

function estadoAPI(puerto) {
  return new Promise((ok, mal) => {
    http.get({ host: '127.0.0.1', port: puerto, path: '/api/estado', headers: { 'X-FJDX': '1' } }, (res) => {
      const t = [];
      res.on('data', (d) => t.push(d));
      res.on('end', () => ok(JSON.parse(Buffer.concat(t).toString('utf8'))));
    }).on('error', mal);
  });
}

describe('búsqueda real en el laboratorio', () => {
  test('the card shows the search running, then every lab printer with «Usar para», and «Usar» fills the form', async (t) => {
    const sitio = await sitioFalso({ impresoras: [{ id: 'imp-1', nombre: 'Voron 2.4' }, { id: 'imp-2', nombre: 'Taller P1S' }] });
    const puertoSitio = Number(new URL(sitio.url).port);
    // A lab that fails to start must not leave the site running: the test
    // would then hang until its time-out instead of failing.
    const lab = await abrirLab({ hosts: HOSTS, salidas: [puertoSitio], control: 7731 })
      .catch(async (e) => { await sitio.cerrar(); throw e; });
    if (lab.sin_lab) {
      await sitio.cerrar();
      t.skip(lab.sin_lab);
      return;
    }
    const ip = (n) => `${lab.red}.${n}`;
    let c;
    let nav;
    try {
      // imp-1 is already the Klipper printer at .21: its row shows the ✓.
      const config = {
        site: sitio.url, email: 'ana@taller.example', refresh: 'refresco-guardado',
        impresoras: { 'imp-1': { id: 'imp-1', tipo: 'klipper', ip: ip(21) } },
      };
      c = await iniciarConector({
        config, envoltorio: lab.prefijo, puerto: 7731, puente: lab.puente,
        env: { FJDX_BUSQUEDA_PRUEBA: JSON.stringify(lab.opciones) },
      });
      nav = await abrirNavegador();
      const { page } = nav;
      await page.goto(c.url);
      await page.locator('[data-imp="imp-2"]').waitFor({ timeout: 20000 });
      const tarjeta = page.locator('main .card').nth(1);
      const boton = tarjeta.locator('button[data-acc=buscar]');
      assert.equal(await boton.innerText(), 'Buscar impresoras en mi red');

      await boton.click();
      await tarjeta.getByText('Buscando… (tarda unos 20 segundos)').waitFor();
      assert.ok(await boton.isDisabled());
      // Still searching after the page's own refreshes: the program says so.
      await page.waitForTimeout(4000);
      assert.equal((await estadoAPI(c.puerto)).buscando, true);
      assert.ok(await boton.isDisabled());

      const filas = tarjeta.locator('.encontrada');
      await filas.first().waitFor({ timeout: 50000 });
      assert.equal(await boton.innerText(), 'Buscar otra vez');
      assert.ok(!(await boton.isDisabled()));
      const vistas = await filas.evaluateAll((fs) => fs.map((f) => [
        f.querySelector('.crece').innerText.replace(/\s+/g, ' ').trim(),
        f.querySelector('.pill')?.innerText ?? null,
        Array.from(f.querySelectorAll('option'), (o) => o.textContent),
      ]));
      const usar = ['Usar para: Voron 2.4', 'Usar para: Taller P1S'];
      assert.deepEqual(vistas, [
        [`voron-lab Klipper / Moonraker ${ip(21)}`, '✓ Voron 2.4', []],
        [`Prusa Prusa con PrusaLink ${ip(23)} Te falta la contraseña de PrusaLink: pantalla de la impresora › Ajustes › Red › PrusaLink.`, null, usar],
        [`OctoPrint OctoPrint ${ip(24)}:5000 Te falta la clave API: en OctoPrint › Ajustes › Application Keys.`, null, usar],
        [`Creality K1C Creality de serie ${ip(25)} · K1C`, null, usar],
        [`P1S-Lab Bambu Lab ${ip(28)} · P1S · 01S00C123456789 Te falta el código de acceso: está en la pantalla de la impresora (Ajustes › WLAN/Red).`, null, usar],
        [`Saturn-Lab Elegoo Centauri Carbon y resina SDCP ${ip(29)} · Centauri Carbon · E1A2B3C4D5E6F7A8`, null, usar],
        [`Flashforge Flashforge Adventurer 5M / 5M Pro · beta ${ip(30)} Te faltan el número de serie y el código: pantalla › Ajustes › Red, activa «Modo solo LAN».`, null, usar],
      ]);
      // The rows are the program's own list, in its order.
      const estado = await estadoAPI(c.puerto);
      assert.deepEqual(estado.encontradas.map((e) => e.ip), [21, 23, 24, 25, 28, 29, 30].map(ip));

      // «Usar» on the Bambu Lab row for «Taller P1S».
      const fila = filas.nth(4);
      await fila.locator('select').selectOption('imp-2');
      await fila.getByRole('button', { name: 'Usar' }).click();
      const form = page.locator('[data-form="imp-2"]');
      await form.waitFor();
      assert.equal(await form.locator('select[data-campo=tipo]').inputValue(), 'bambu');
      assert.equal(await form.locator('input[data-campo=ip]').inputValue(), ip(28));
      assert.equal(await form.locator('input[data-campo=serie]').inputValue(), '01S00C123456789');
      assert.match(await texto(page, 'main .card >> nth=1'), /Buscar otra vez/);
      sinErrores(nav);
    } catch (e) {
      throw new Error(`${e.message}\n--- salida del programa ---\n${c ? c.salida() : ''}`, { cause: e });
    } finally {
      if (nav) await nav.cerrar();
      if (c) await c.parar();
      await lab.cerrar();
      await sitio.cerrar();
    }
  });
});
