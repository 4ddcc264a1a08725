// The control page served by the real program, in a temporary home, driven
// in Chromium: loading, signing in and out against a fake workshop site,
// setting up and testing a printer against a fake Klipper printer, and
// closing the program.

import assert from 'node:assert/strict';
import http from 'node:http';
import { describe, test } from 'node:test';
import { dormir, iniciarConector, puertoLibre } from './lib/conector.mjs';
import { moonrakerFalso } from './lib/moonraker_falso.mjs';
import { abrirNavegador, sinErrores, texto } from './lib/navegador.mjs';
import { sitioFalso } from './lib/sitio_falso.mjs';

// One control API call made as the page makes it, straight to the program.
function apiDirecta(c, ep, cuerpo) {
  return new Promise((ok, mal) => {
    const datos = cuerpo === undefined ? null : JSON.stringify(cuerpo);
    const r = http.request({
      host: '127.0.0.1', port: c.puerto, path: `/api/${ep}`, method: datos ? 'POST' : 'GET',
      headers: { Host: `localhost:${c.puerto}`, 'X-FJDX': '1', 'Content-Type': 'application/json' },
      timeout: 20000,
    }, (res) => {
      const trozos = [];
      res.on('data', (t) => trozos.push(t));
      res.on('end', () => ok({ status: res.statusCode, json: JSON.parse(Buffer.concat(trozos).toString('utf8')) }));
    });
    r.on('error', mal);
    r.end(datos ?? undefined);
  });
}

// Runs fn(page, conector) with the program and a browser, then checks the
// page reported no errors beyond the statuses given; everything is ended.
async function conConector(opciones, fn, estados = []) {
  const c = await iniciarConector(opciones);
  let nav;
  try {
    nav = await abrirNavegador();
    await nav.page.goto(c.url);
    await nav.page.locator('main h2').first().waitFor();
    await fn(nav.page, c);
    sinErrores(nav, estados);
  } catch (e) {
    throw new Error(`${e.message}\n--- salida del programa ---\n${c.salida()}`, { cause: e });
  } finally {
    if (nav) await nav.cerrar();
    await c.parar();
  }
}

describe('con el programa real', () => {
  test('signed out it loads in Spanish; a failed sign-in shows the program\'s own error beside the form', async () => {
    const cerrado = `http://127.0.0.1:${await puertoLibre()}`;
    await conConector({ config: { site: cerrado } }, async (page, c) => {
      assert.equal(await texto(page, 'main h2'), '1 Entra con tu cuenta');
      assert.equal(await texto(page, '#ver'), 'v2.0.0');
      assert.equal(await page.locator('input[name=site]').inputValue(), cerrado);
      await page.locator('input[name=email]').fill('ana@taller.example');
      await page.locator('input[name=clave]').fill('secreta');
      await page.getByRole('button', { name: 'Entrar' }).click();
      await page.locator('.msg.mal').waitFor({ timeout: 20000 });
      const directa = await apiDirecta(c, 'entrar', { site: cerrado, email: 'ana@taller.example', clave: 'secreta' });
      assert.equal(directa.status, 400);
      assert.equal(await texto(page, '.msg.mal'), directa.json.error);
      assert.equal(await page.locator('input[name=email]').inputValue(), 'ana@taller.example');
    }, [400]);
  });

  test('signed in through the workshop site: set up a printer, test it against Klipper and save it', async () => {
    const sitio = await sitioFalso({ impresoras: [{ id: 'imp-1', nombre: 'Voron 2.4' }] });
    const moonraker = await moonrakerFalso({
      print_stats: { state: 'printing', filename: 'soporte.gcode', print_duration: 600, info: { current_layer: 12, total_layer: 100 } },
      display_status: { progress: 0.42 },
      virtual_sdcard: { progress: 0.42 },
      extruder: { temperature: 214.6 },
      heater_bed: { temperature: 60.1 },
    });
    try {
      const config = { site: sitio.url, email: 'ana@taller.example', refresh: 'refresco-guardado' };
      await conConector({ config }, async (page, c) => {
        const voron = page.locator('[data-imp="imp-1"]');
        // The saved sign-in is resumed in the background; the page catches
        // up on its own refreshes.
        await voron.waitFor({ timeout: 20000 });
        assert.match(await texto(page, 'main .card >> nth=0'), /Conectado como ana@taller\.example/);
        assert.equal(await voron.locator('.pill').innerText(), 'Sin configurar');

        await voron.getByRole('button', { name: 'Configurar' }).click();
        await voron.locator('select[data-campo=tipo]').selectOption('klipper');
        await voron.locator('input[data-campo=ip]').fill(' 127.0.0.1 ');
        await voron.locator('input[data-campo=puerto]').fill(String(moonraker.puerto));
        await voron.getByRole('button', { name: 'Probar conexión' }).click();
        await voron.locator('.msg').waitFor({ timeout: 20000 });
        assert.equal(await voron.locator('.msg').innerText(), 'Funciona: Imprimiendo · 42 % · Boquilla 215 °C');
        assert.ok(moonraker.peticiones >= 1);
        assert.equal((await c.leerConfig()).impresoras?.['imp-1'], undefined, 'a test saves nothing');

        await voron.getByRole('button', { name: 'Guardar y conectar' }).click();
        await voron.getByRole('button', { name: 'Cambiar' }).waitFor({ timeout: 20000 });
        const guardada = (await c.leerConfig()).impresoras['imp-1'];
        assert.deepEqual([guardada.tipo, guardada.ip, guardada.puerto], ['klipper', '127.0.0.1', moonraker.puerto]);
        assert.match(await texto(page, '[data-imp="imp-1"] .imp-cab'), /^Voron 2\.4 · Klipper \/ Moonraker · 127\.0\.0\.1/);

      });
    } finally {
      await moonraker.cerrar();
      await sitio.cerrar();
    }
  });

  test('«Salir» while a printer is being watched signs out, forgets the sign-in and keeps the printers', async () => {
    const sitio = await sitioFalso({ impresoras: [{ id: 'imp-1', nombre: 'Voron 2.4' }] });
    const moonraker = await moonrakerFalso({ print_stats: { state: 'standby' } });
    try {
      const config = {
        site: sitio.url, email: 'ana@taller.example', refresh: 'refresco-guardado',
        impresoras: { 'imp-1': { id: 'imp-1', tipo: 'klipper', ip: '127.0.0.1', puerto: moonraker.puerto } },
      };
      await conConector({ config }, async (page, c) => {
        await page.locator('[data-imp="imp-1"]').waitFor({ timeout: 20000 });
        const limite = Date.now() + 20000;
        while (moonraker.peticiones === 0 && Date.now() < limite) await dormir(100);
        assert.ok(moonraker.peticiones > 0, 'the printer is being watched');
        await page.getByRole('button', { name: 'Salir' }).click();
        await page.getByText('Entra con tu cuenta').waitFor({ timeout: 10000 });
        assert.ok(c.vivo(), 'the program keeps running');
        const despues = await c.leerConfig();
        assert.equal(despues.refresh, undefined, 'signing out forgets the saved sign-in');
        assert.equal(despues.site, sitio.url);
        assert.equal(despues.impresoras['imp-1'].ip, '127.0.0.1', 'the printer settings stay');
      });
    } finally {
      await moonraker.cerrar();
      await sitio.cerrar();
    }
  });

  test('«Cerrar el conector» ends the program and the page stops asking', async () => {
    const sitio = await sitioFalso();
    try {
      const config = { site: sitio.url, email: 'ana@taller.example', refresh: 'refresco-guardado' };
      await conConector({ config }, async (page, c) => {
        await page.getByRole('button', { name: 'Cerrar el conector' }).click();
        await page.getByText('El conector está cerrado. Puedes cerrar esta pestaña.').waitFor();
        assert.equal(await Promise.race([c.fin, dormir(5000).then(() => 'sigue en marcha')]), 0);
        await dormir(3500);  // more than one tick of the page's timer
        assert.equal(await texto(page, 'main'), 'El conector está cerrado. Puedes cerrar esta pestaña.');
      });
    } finally {
      await sitio.cerrar();
    }
  });
});
