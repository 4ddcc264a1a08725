// The control page's behaviour in a real browser, against a fake control API
// that serves the real page with the program's headers (lib/api_falsa.mjs).
// The page's timer runs on Playwright's fake clock, so "a tick" is exact.

import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { apiFalsa, RAIZ } from './lib/api_falsa.mjs';
import { dentro, fuera } from './lib/estados.mjs';
import { dormir } from './lib/conector.mjs';
import { abrirNavegador, sinErrores, texto } from './lib/navegador.mjs';

const CAPTURAS = process.env.CAPTURAS || path.join(RAIZ, 'build', 'web-capturas');

let api;
before(async () => { api = await apiFalsa(fuera()); });
after(async () => { await api.cerrar(); });

// Opens the page on the fake API with `estado`, runs fn(page, nav) and
// checks that the page reported no error (besides the HTTP statuses given).
async function conPagina(estado, fn, { opciones = {}, estados = [], idioma = null } = {}) {
  api.estado = estado;
  api.respuestas = {};
  api.llamadas = [];
  const nav = await abrirNavegador(opciones);
  try {
    const { page } = nav;
    if (idioma) await page.addInitScript((l) => localStorage.setItem('fjdx-lang', l), idioma);
    await page.clock.install();
    await page.goto(api.url);
    await page.locator('main h2').first().waitFor();
    await fn(page, nav);
    sinErrores(nav, estados);
  } finally {
    await nav.cerrar();
  }
}

// One tick of the page's 3-second timer, then time for a request it made to
// be answered and drawn.
async function tic(page) {
  await page.clock.runFor(3000);
  await dormir(250);
}

async function esperar(condicion, limite = 5000) {
  const fin = Date.now() + limite;
  while (!condicion()) {
    if (Date.now() > fin) throw new Error('no se cumplió la condición a tiempo');
    await dormir(25);
  }
}

const titulos = (page) => page.locator('main h2').allInnerTexts();
const bloque = (page, id) => page.locator(`[data-imp="${id}"]`);

describe('dibujo', () => {
  test('signed in: cards in order, numbered 1 to 4, newest log line first; English covers every fixed text', async () => {
    await conPagina(dentro(), async (page) => {
      assert.deepEqual((await titulos(page)).map((t) => t.replace(/^\d\s*/, '')), [
        'Buscar impresoras en mi red', 'Tus impresoras', 'Avisos al móvil', 'Este equipo', 'Lo que va pasando']);
      assert.deepEqual(await page.locator('main .num').allInnerTexts(), ['1', '2', '3', '4']);
      assert.equal(await texto(page, '#ver'), 'v2.0.0');
      const cuenta = page.locator('main .card').first();
      assert.match(await cuenta.innerText(), /Conectado como ana@taller\.example/);
      assert.equal(await cuenta.locator('a').getAttribute('href'), 'https://taller.example/app.html#prod');
      assert.equal(await cuenta.locator('a').getAttribute('target'), '_blank');
      assert.equal(await cuenta.locator('.caja').count(), 0, 'a normal status line is no warning');
      const lineas = (await page.locator('.registro').textContent()).split('\n');
      assert.equal(lineas[0], '15/12 10:00:05  X1C: conectada (parada)');
      assert.equal(lineas.at(-1), '15/12 10:00:00  Conector Forjadex 2.0.0 en marcha');
      await fs.mkdir(CAPTURAS, { recursive: true });
      await page.getByRole('button', { name: 'Cambiar' }).first().click();
      await page.screenshot({ path: path.join(CAPTURAS, 'escritorio-es.png'), fullPage: true });

      await page.getByRole('button', { name: 'EN', exact: true }).click();
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
      assert.equal(await page.getByRole('button', { name: 'EN', exact: true }).getAttribute('aria-pressed'), 'true');
      const cuerpo = await page.locator('body').innerText();
      for (const frase of ['Signed in as ana@taller.example', 'Watching 2 printers', 'Activity',
        'Left 2 h 5 min', "Don't connect", 'Install the free ntfy app on your phone']) {
        assert.ok(cuerpo.includes(frase), `falta «${frase}»`);
      }
      assert.equal(await page.locator('main li b').first().innerText(), 'ntfy', 'the markup of the entry stays');
      // No fixed Spanish text is left on the English page.
      const EN = await page.evaluate(() => EN);
      const quedan = Object.keys(EN).filter((es) => EN[es] !== es && es.length > 12 && cuerpo.includes(es));
      assert.deepEqual(quedan, []);
      assert.match(await page.locator('.registro').textContent(), /^15\/12 10:00:05 {2}X1C: connected \(idle\)\n/);
    });
  });

  test('the status line is a warning when it says something is wrong', async () => {
    const casos = [
      ['Vigilando 1 impresora', false],
      ['Conectado. Configura al menos una impresora.', false],
      ['Sin conexión con tu web: no encuentro tu web en https://t.example (HTTP 502)', true],
      ['No se pudieron leer tus impresoras: HTTP 500', true],
      ['la sesión ha caducado: vuelve a entrar con tu email y contraseña', true],
    ];
    const estado = dentro();
    await conPagina(estado, async (page) => {
      for (const [linea, aviso] of casos) {
        api.estado = { ...estado, estado: linea };
        await page.reload();
        const cuenta = page.locator('main .card').first();
        await cuenta.waitFor();
        assert.equal(await cuenta.locator('.caja.ambar').count(), aviso ? 1 : 0, linea);
        assert.ok((await cuenta.innerText()).includes(linea), linea);
      }
    });
  });

  test('printer blocks: pills, details only while printing, paused or finished, errors by colour', async () => {
    const estado = dentro();
    const vivo = (v) => ({ pct: 0, restante: 0, archivo: '', ...v });
    estado.impresoras = [
      { id: 'a', nombre: 'Imprime', tipo: 'klipper', ip: '10.0.0.1', vivo: vivo({ estado: 'printing', pct: 42.5, restante: 125, archivo: 'pieza.gcode', capa: 57, capas: 210, tBoquilla: 214.6, tCama: 60.2 }) },
      { id: 'b', nombre: 'Acabada', tipo: 'klipper', ip: '10.0.0.2', vivo: vivo({ estado: 'finish', pct: 100, restante: 125 }) },
      { id: 'c', nombre: 'Pausada', tipo: 'octoprint', ip: '10.0.0.3', vivo: vivo({ estado: 'paused', pct: 140, restante: 59, error: 'Error de la impresora 2051' }) },
      { id: 'd', nombre: 'Caída', tipo: 'bambu', ip: '10.0.0.4', vivo: vivo({ estado: 'offline', error: 'No llego a la impresora. ¿Está encendida y en la misma red que este equipo? Revisa la IP.' }) },
      { id: 'e', nombre: 'Quieta', tipo: 'prusalink', vivo: vivo({ estado: 'idle' }) },
      { id: 'f', nombre: 'Rara', tipo: 'marciana', ip: '10.0.0.6', vivo: vivo({ estado: 'calibrando' }) },
      { id: 'g', nombre: 'Nueva', tipo: 'no', vivo: null },
      { id: 'h', nombre: 'Arrancando', tipo: 'flashforge', ip: '10.0.0.8', vivo: null },
    ];
    // id, pill text and colour, head line, details (null: none), error box colour, button
    const casos = [
      ['a', 'Imprimiendo', 'verde', 'Imprime · Klipper / Moonraker · 10.0.0.1', '42,5 % · pieza.gcode Quedan 2 h 5 min · Capa 57/210 · Boquilla 215 °C · Cama 60 °C', null, 'Cambiar'],
      ['b', 'Terminada', 'verde', 'Acabada · Klipper / Moonraker · 10.0.0.2', '100 %', null, 'Cambiar'],
      ['c', 'En pausa', 'ambar', 'Pausada · OctoPrint · 10.0.0.3', '100 % Quedan 59 min', 'ambar', 'Cambiar'],
      ['d', 'Sin conexión', 'rojo', 'Caída · Bambu Lab · 10.0.0.4', null, 'rojo', 'Cambiar'],
      ['e', 'Parada', 'gris', 'Quieta · Prusa con PrusaLink', null, null, 'Cambiar'],
      ['f', 'calibrando', 'gris', 'Rara', null, null, 'Cambiar'],
      ['g', 'Sin configurar', 'gris', 'Nueva', null, null, 'Configurar'],
      ['h', 'Conectando…', 'gris', 'Arrancando · Flashforge Adventurer 5M / 5M Pro · beta · 10.0.0.8', null, null, 'Cambiar'],
    ];
    await conPagina(estado, async (page) => {
      for (const [id, pill, color, cab, det, error, boton] of casos) {
        const b = bloque(page, id);
        assert.equal(await b.locator('.pill').innerText(), pill, id);
        assert.match(await b.locator('.pill').getAttribute('class'), new RegExp(`\\b${color}\\b`), id);
        assert.equal((await b.locator('.imp-cab .crece').innerText()).trim(), cab, id);
        const detalles = b.locator('.detalles');
        if (det === null) assert.equal(await detalles.count(), 0, id);
        else assert.equal((await detalles.innerText()).replace(/\s+/g, ' ').trim(), det, id);
        assert.equal(await b.locator(`.caja${error ? '.' + error : ''}`).count(), error ? 1 : 0, id);
        assert.equal(await b.locator('button').innerText(), boton, id);
      }
      assert.equal(await bloque(page, 'a').locator('.barra-pct span').evaluate((e) => e.style.width), '42.5%');
      assert.equal(await bloque(page, 'c').locator('.barra-pct span').evaluate((e) => e.style.width), '100%');
      await page.getByRole('button', { name: 'EN', exact: true }).click();
      assert.equal((await bloque(page, 'a').locator('.detalles').innerText()).replace(/\s+/g, ' ').trim(),
        '42.5 % · pieza.gcode Left 2 h 5 min · Layer 57/210 · Nozzle 215 °C · Bed 60 °C');
      assert.match(await bloque(page, 'd').locator('.caja').innerText(), /^Can't reach the printer/);
      assert.equal(await bloque(page, 'c').locator('.caja').innerText(), 'Printer error 2051');
    });
  });

  test('every text from the state is escaped, and ids with quotes survive the round trip', async () => {
    const malo = '<img src=x onerror="window.__xss=1">';
    const estado = dentro();
    Object.assign(estado, {
      email: '"><b>e</b>',
      site: "https://t.example/'\"><img src=x onerror=window.__xss=2>",
      estado: '<i>No </i> & co',
      tema: '<script>window.__xss=3</script>',
      logs: [`15/12 10:00:00  ${malo} & 'comillas' "dobles"`],
      encontradas: [{ tipo: '<b>raro</b>', ip: '10.0.0.9', nombre: malo, modelo: '<u>m</u>', serie: '"s"', nota: '<s>n</s>' }],
    });
    const id = `imp"'<x>&`;
    estado.impresoras = [{ id, nombre: malo, tipo: 'klipper', ip: '<ip>', vivo: { estado: 'printing', pct: 5, restante: 0, archivo: '<a href=x>f</a>.gcode', error: '<u>fallo</u>' } }];
    await conPagina(estado, async (page) => {
      const cuerpo = await page.locator('main').textContent();
      for (const t of [malo, '"><b>e</b>', '<i>No </i> & co', '<script>window.__xss=3</script>',
        `${malo} & 'comillas' "dobles"`, '<a href=x>f</a>.gcode', '<u>fallo</u>', '<u>m</u>', '<s>n</s>', '<b>raro</b>']) {
        assert.ok(cuerpo.includes(t), `no se ve tal cual: ${t}`);
      }
      assert.equal(await page.locator('main img, main script, main b b, main u, main s, main i, main a[href=x]').count(), 0);
      assert.equal(await page.evaluate(() => window.__xss), undefined);
      await page.getByRole('button', { name: 'Usar' }).click();
      await page.getByRole('button', { name: 'Guardar y conectar' }).click();
      await page.getByRole('button', { name: 'Cambiar' }).waitFor();
      assert.equal(api.de('impresora')[0].cuerpo.id, id);
      assert.equal(api.de('impresora')[0].cuerpo.tipo, '<b>raro</b>');
    });
  });
});

describe('refresco', () => {
  test('a tick never redraws under the user\'s typing; afterwards what was typed is kept', async () => {
    await conPagina(fuera(), async (page) => {
      const email = page.locator('input[name=email]');
      await page.locator('input[name=clave]').fill('secreta');
      await email.fill('ana@t.example');
      await email.evaluate((e) => { e.dataset.marca = 'sin redibujar'; });
      api.estado = { ...fuera(), site: 'https://otro.example' };
      const antes = api.de('estado').length;
      await tic(page);
      await tic(page);
      assert.equal(api.de('estado').length, antes, 'no refresh while the focus is in a text field');
      assert.equal(await email.getAttribute('data-marca'), 'sin redibujar');

      await page.locator('.intro').click();  // the focus leaves the field
      await tic(page);
      assert.equal(api.de('estado').length, antes + 1);
      assert.equal(await page.locator('input[name=site]').inputValue(), 'https://otro.example');
      assert.equal(await email.getAttribute('data-marca'), null, 'the form was drawn anew');
      assert.equal(await email.inputValue(), 'ana@t.example');
      assert.equal(await page.locator('input[name=clave]').inputValue(), 'secreta');
    });
  });

  test('an open form survives changes of the state, and ticks leave it alone unless a search runs', async () => {
    await conPagina(dentro(), async (page) => {
      const voron = bloque(page, 'imp-voron');
      await voron.getByRole('button', { name: 'Cambiar' }).click();
      await voron.locator('input[data-campo=ip]').fill('10.0.0.99');
      await page.locator('.intro').click();

      const cambiado = dentro();
      cambiado.impresoras[1].vivo = { estado: 'offline', pct: 0, restante: 0, archivo: '', error: 'x' };
      api.estado = cambiado;
      const antes = api.de('estado').length;
      await tic(page);
      assert.equal(api.de('estado').length, antes, 'no refresh with a form open');

      api.estado = { ...cambiado, buscando: true };
      await page.getByRole('button', { name: 'Buscar impresoras en mi red' }).click();
      await tic(page);
      assert.ok(api.de('estado').length > antes, 'a running search refreshes');
      assert.equal(await bloque(page, 'imp-x1c').locator('.pill').innerText(), 'Sin conexión');
      assert.equal(await voron.locator('input[data-campo=ip]').inputValue(), '10.0.0.99');

      api.estado = { ...cambiado, buscando: false, encontradas: [] };
      await tic(page);
      await page.getByRole('button', { name: 'Buscar otra vez' }).waitFor();
      assert.equal(await voron.locator('input[data-campo=ip]').inputValue(), '10.0.0.99');

      // Changing the type keeps what was typed and shows the new type's fields.
      await voron.locator('select[data-campo=tipo]').selectOption('octoprint');
      assert.equal(await voron.locator('input[data-campo=ip]').inputValue(), '10.0.0.99');
      assert.equal(await voron.locator('input[data-campo=puerto]').inputValue(), '7125');
      await voron.locator('input[data-campo=puerto]').fill('80x');
      await voron.locator('select[data-campo=tipo]').selectOption('klipper');
      await voron.getByRole('button', { name: 'Guardar y conectar' }).click();
      await voron.getByRole('button', { name: 'Cambiar' }).waitFor();
      const enviado = api.de('impresora')[0].cuerpo;
      assert.deepEqual([enviado.id, enviado.tipo, enviado.ip, enviado.puerto], ['imp-voron', 'klipper', '10.0.0.99', 0]);
      assert.equal(enviado.vivo, undefined, 'the live status is not sent back');
    });
  });

  test('a form whose printer went away no longer holds back the refreshes', async () => {
    await conPagina(dentro(), async (page) => {
      await bloque(page, 'imp-x1c').getByRole('button', { name: 'Cambiar' }).click();
      api.estado = fuera();
      await page.getByRole('button', { name: 'Salir' }).click();
      await page.getByText('Entra con tu cuenta').waitFor();
      api.estado = dentro();
      await tic(page);
      await bloque(page, 'imp-x1c').getByRole('button', { name: 'Cambiar' }).waitFor();
      assert.equal(await page.locator('.form').count(), 0);
    });
  });

  test('a failed first load shows a red card; a later failure leaves the page as it was', async () => {
    const casos = [
      [{ status: 403, cuerpo: { error: 'No permitido' } }, null, 'No permitido'],
      [{ status: 403, cuerpo: { error: 'No permitido' } }, 'en', 'Not allowed'],
      [{ status: 500, cuerpo: '<html>oops</html>' }, null, 'HTTP 500'],
    ];
    for (const [respuesta, idioma, esperado] of casos) {
      api.estado = fuera();
      api.respuestas = { estado: respuesta };
      const nav = await abrirNavegador();
      try {
        if (idioma) await nav.page.addInitScript((l) => localStorage.setItem('fjdx-lang', l), idioma);
        await nav.page.goto(api.url);
        await nav.page.locator('main .card.rojo').waitFor();
        assert.equal(await texto(nav.page, 'main'), esperado);
        sinErrores(nav, [respuesta.status]);
      } finally {
        await nav.cerrar();
      }
    }
    await conPagina(dentro(), async (page) => {
      api.respuestas.estado = { status: 500, cuerpo: { error: 'se rompió' } };
      await tic(page);
      assert.ok(api.de('estado').length >= 2);
      assert.equal(await page.locator('main .card.rojo').count(), 0);
      assert.equal((await titulos(page)).length, 5);
    }, { estados: [500] });
  });
});

describe('búsqueda', () => {
  const encontradas = [
    { tipo: 'klipper', ip: '192.168.1.40', nombre: 'voron-host' },
    { tipo: 'bambu', ip: '192.168.1.77', nombre: 'X1C-Taller', modelo: 'X1 Carbon', serie: '01S00C999999999' },
    { tipo: 'octoprint', ip: '192.168.1.80', puerto: 5000, nombre: 'OctoPrint', nota: 'Te falta la clave API: en OctoPrint › Ajustes › Application Keys.' },
    { tipo: 'bambu', ip: '192.168.1.78', nombre: '' },
  ];

  test('the button and the results follow "buscando" and "encontradas"', async () => {
    const estado = dentro();
    await conPagina(estado, async (page) => {
      const tarjeta = page.locator('main .card').nth(1);
      const boton = tarjeta.locator('button[data-acc=buscar]');
      const casos = [
        // state, button text, outline, disabled, text of the results
        [{ encontradas: null }, 'Buscar impresoras en mi red', false, false, ''],
        [{ encontradas: [] }, 'Buscar otra vez', true, false, 'No he encontrado ninguna.'],
        [{ buscando: true, encontradas: [] }, 'Buscar otra vez', true, true, 'Buscando… (tarda unos 20 segundos)'],
        [{ buscando: true, encontradas: null }, 'Buscar impresoras en mi red', false, true, 'Buscando…'],
      ];
      for (const [cambio, rotulo, linea, desactivado, resultado] of casos) {
        api.estado = { ...estado, buscando: false, ...cambio };
        await page.reload();
        await boton.waitFor();
        const nombre = JSON.stringify(cambio);
        assert.equal(await boton.innerText(), rotulo, nombre);
        assert.equal((await boton.getAttribute('class')).includes('linea'), linea, nombre);
        assert.equal(await boton.isDisabled(), desactivado, nombre);
        const resto = (await tarjeta.innerText()).split('OctoPrint.')[1].trim();
        if (resultado) assert.ok(resto.startsWith(resultado), `${nombre}: ${resto}`);
        else assert.equal(resto, '', nombre);
      }

      api.estado = { ...estado, encontradas };
      await page.reload();
      const filas = tarjeta.locator('.encontrada');
      await filas.first().waitFor();
      const filasVistas = await filas.evaluateAll((fs) => fs.map((f) => [
        f.querySelector('.crece').innerText.replace(/\s+/g, ' ').trim(),
        f.querySelector('.pill')?.innerText ?? null,
        Array.from(f.querySelectorAll('option'), (o) => o.textContent),
        f.querySelectorAll('button[data-acc=usar]').length,
      ]));
      const usarPara = ['Usar para: Voron', 'Usar para: X1C', 'Usar para: Ender nueva'];
      assert.deepEqual(filasVistas, [
        ['voron-host Klipper / Moonraker 192.168.1.40', '✓ Voron', [], 0],
        ['X1C-Taller Bambu Lab 192.168.1.77 · X1 Carbon · 01S00C999999999', null, usarPara, 1],
        ['OctoPrint OctoPrint 192.168.1.80:5000 Te falta la clave API: en OctoPrint › Ajustes › Application Keys.', null, usarPara, 1],
        ['Bambu Lab Bambu Lab 192.168.1.78', null, usarPara, 1],
      ]);

      api.estado = { ...estado, encontradas, impresoras: null };
      await page.reload();
      await filas.first().waitFor();
      assert.equal(await tarjeta.locator('select, button[data-acc=usar]').count(), 0, 'no choice without workshop printers');
    });
  });

  test('the search button marks the search at once; a refused search is reported and undone', async () => {
    await conPagina(dentro(), async (page) => {
      let soltar;
      api.respuestas.buscar = () => new Promise((ok) => { soltar = () => ok({ status: 200, cuerpo: { ok: true } }); });
      const boton = page.locator('button[data-acc=buscar]');
      await boton.click();
      await page.getByText('Buscando… (tarda unos 20 segundos)').waitFor();
      assert.ok(await boton.isDisabled());
      assert.deepEqual(api.de('buscar')[0].cuerpo, {});
      soltar();

      api.respuestas.buscar = { status: 400, cuerpo: { error: 'La búsqueda no está disponible' } };
      await page.reload();
      const dialogo = new Promise((ok) => page.once('dialog', (d) => { ok(d.message()); d.dismiss(); }));
      await boton.click();
      assert.equal(await dialogo, 'La búsqueda no está disponible');
      await page.waitForFunction(() => !document.querySelector('button[data-acc=buscar]').disabled);
      assert.equal(await page.getByText('Buscando…').count(), 0);
    }, { estados: [400] });
  });

  test('«Usar para» opens the chosen printer\'s form with the found type, IP, port and serial number', async () => {
    const estado = { ...dentro(), encontradas };
    // found row, workshop printer, what the form sends, field that gets the focus
    const casos = [
      [1, 'imp-nueva', { tipo: 'bambu', ip: '192.168.1.77', puerto: 0, serie: '01S00C999999999' }, 'codigo'],
      [2, 'imp-x1c', { tipo: 'octoprint', ip: '192.168.1.80', puerto: 5000, serie: '', codigo: '••••78' }, null],
      [3, 'imp-x1c', { tipo: 'bambu', ip: '192.168.1.78', puerto: 0, serie: '01S00C000000001', codigo: '••••78' }, null],
      [3, 'imp-voron', { tipo: 'bambu', ip: '192.168.1.78', puerto: 0, serie: '' }, 'serie'],
    ];
    await conPagina(estado, async (page) => {
      for (const [fila, id, esperado, foco] of casos) {
        api.llamadas = [];
        await page.reload();
        const f = page.locator('.encontrada').nth(fila);
        await f.locator('select').selectOption(id);
        await f.getByRole('button', { name: 'Usar' }).click();
        const form = bloque(page, id).locator('.form');
        await form.waitFor();
        assert.equal(await form.locator('input[data-campo=ip]').inputValue(), esperado.ip);
        await page.clock.runFor(300);
        const enfocado = await page.evaluate(() => document.activeElement.dataset.campo || null);
        assert.equal(enfocado, foco, `foco tras usar la fila ${fila} para ${id}`);
        await form.getByRole('button', { name: 'Guardar y conectar' }).click();
        await bloque(page, id).locator('button[data-acc=abrir]').waitFor();
        const enviado = api.de('impresora')[0].cuerpo;
        for (const [k, v] of Object.entries(esperado)) assert.equal(enviado[k], v, `${k} al usar la fila ${fila} para ${id}`);
        assert.equal(enviado.id, id);
      }
    });
  });
});

describe('formularios y acciones', () => {
  test('each printer type shows its fields, labels and help', async () => {
    // type, [label, placeholder, input type] of each field in order
    const casos = [
      ['bambu', [['IP de la impresora', '192.168.1.50', 'text'], ['Nº de serie', '01S00C…', 'text'], ['Código de acceso', '12345678', 'text']]],
      ['prusalink', [['IP de la impresora', '192.168.1.50', 'text'], ['Contraseña de PrusaLink', null, 'password'], ['Usuario', 'maker', 'text'], ['Clave API (solo Prusa MK3 con Raspberry)', null, 'text']]],
      ['klipper', [['IP de la impresora', '192.168.1.50', 'text'], ['Puerto', '7125', 'text'], ['Clave API (casi nunca hace falta)', null, 'text']]],
      ['creality', [['IP de la impresora', '192.168.1.50', 'text']]],
      ['elegoo', [['IP de la impresora', '192.168.1.50', 'text']]],
      ['flashforge', [['IP de la impresora', '192.168.1.50', 'text'], ['Nº de serie', '01S00C…', 'text'], ['Código de comprobación', '12345678', 'text']]],
      ['octoprint', [['IP de la impresora', '192.168.1.50', 'text'], ['Puerto', '80', 'text'], ['Clave API', null, 'text']]],
      ['no', []],
    ];
    await conPagina(dentro(), async (page) => {
      const b = bloque(page, 'imp-nueva');
      await b.getByRole('button', { name: 'Configurar' }).click();
      // The choices are the program's types after «No conectar», and each
      // one has its case here.
      const opciones = await b.locator('select[data-campo=tipo] option').evaluateAll(
        (os) => os.map((o) => [o.value, o.textContent]));
      assert.deepEqual(opciones, [['no', 'No conectar'], ...api.tipos.map((t) => [t.id, t.nombre])]);
      assert.deepEqual(casos.map(([tipo]) => tipo).sort(), opciones.map(([v]) => v).sort());
      for (const [tipo, campos] of casos) {
        await b.locator('select[data-campo=tipo]').selectOption(tipo);
        const vistos = await b.locator('label:has(input)').evaluateAll((ls) => ls.map((l) => {
          const i = l.querySelector('input');
          return [l.firstChild.textContent, i.getAttribute('placeholder'), i.type,
            i.getAttribute('autocomplete'), i.getAttribute('spellcheck')];
        }));
        assert.deepEqual(vistos, campos.map((c) => [...c, 'off', 'false']), tipo);
        assert.equal(await b.locator('.ayuda').count(), tipo === 'no' ? 0 : 1, tipo);
        assert.equal(await b.getByRole('button', { name: 'Probar conexión' }).count(), tipo === 'no' ? 0 : 1, tipo);
      }
      await b.locator('select[data-campo=tipo]').selectOption('bambu');
      assert.match(await b.locator('.ayuda').innerHTML(), /<b>Ajustes › WLAN<\/b>/);
      await page.getByRole('button', { name: 'EN', exact: true }).click();
      assert.match(await b.locator('.ayuda').innerText(), /^The IP and the access code/);
      await b.getByRole('button', { name: 'Cancel' }).click();
      assert.equal(await b.locator('.form').count(), 0);
      assert.equal(await b.getByRole('button', { name: 'Set up' }).count(), 1);
    });
  });

  test('test and save: spinner, result beside the form in the chosen language, form closed on success', async () => {
    await conPagina(dentro(), async (page) => {
      const b = bloque(page, 'imp-x1c');
      await b.getByRole('button', { name: 'Cambiar' }).click();
      let soltar;
      api.respuestas.probar = () => new Promise((ok) => { soltar = ok; });
      await b.getByRole('button', { name: 'Probar conexión' }).click();
      await b.getByText('Probando…').waitFor();
      assert.ok(await b.locator('button[data-acc=probar]').isDisabled());
      const enviado = api.de('probar')[0].cuerpo;
      assert.deepEqual([enviado.id, enviado.tipo, enviado.serie, enviado.codigo], ['imp-x1c', 'bambu', '01S00C000000001', '••••78']);
      soltar({ status: 200, cuerpo: { ok: true, estado: { estado: 'printing', pct: 42, restante: 10, archivo: 'a', tBoquilla: 214.6 } } });
      await b.locator('.msg.bien').waitFor();
      assert.equal(await b.locator('.msg').innerText(), 'Funciona: Imprimiendo · 42 % · Boquilla 215 °C');

      const casos = [
        [{ estado: 'idle', pct: 0, restante: 0, archivo: '' }, 'Funciona: Parada'],
        [{ estado: 'printing', pct: 0, restante: 0, archivo: '', tBoquilla: 30.4 }, 'Funciona: Imprimiendo · Boquilla 30 °C'],
      ];
      for (const [e, esperado] of casos) {
        api.respuestas.probar = { status: 200, cuerpo: { ok: true, estado: e } };
        await b.getByRole('button', { name: 'Probar conexión' }).click();
        await page.waitForFunction((t) => document.querySelector('[data-imp="imp-x1c"] .msg')?.innerText === t, esperado);
      }

      api.respuestas.probar = { status: 400, cuerpo: { error: 'Código de acceso incorrecto. Míralo en la pantalla de la impresora (Ajustes › WLAN/Red) y vuelve a ponerlo.' } };
      await b.getByRole('button', { name: 'Probar conexión' }).click();
      await b.locator('.msg.mal').waitFor();
      assert.match(await b.locator('.msg').innerText(), /^Código de acceso incorrecto\./);
      await page.getByRole('button', { name: 'EN', exact: true }).click();
      assert.match(await b.locator('.msg').innerText(), /^Wrong access code\./);
      await page.getByRole('button', { name: 'ES', exact: true }).click();

      api.respuestas.impresora = { status: 400, cuerpo: { error: 'Datos incompletos' } };
      await b.getByRole('button', { name: 'Guardar y conectar' }).click();
      await page.waitForFunction(() => document.querySelector('[data-imp="imp-x1c"] .msg')?.innerText === 'Datos incompletos');
      assert.equal(await b.locator('.form').count(), 1, 'a failed save keeps the form open');

      api.respuestas.impresora = null;
      await b.getByRole('button', { name: 'Guardar y conectar' }).click();
      await b.getByRole('button', { name: 'Cambiar' }).waitFor();
      await b.getByRole('button', { name: 'Cambiar' }).click();
      assert.equal(await b.locator('.msg').count(), 0, 'a form opens without an old result');
    }, { estados: [400] });
  });

  test('sign-in: the button waits, the error shows beside the form, success loads the account', async () => {
    await conPagina(fuera(), async (page) => {
      let soltar;
      api.respuestas.entrar = () => new Promise((ok) => { soltar = ok; });
      await page.locator('input[name=site]').fill('taller.example');
      await page.locator('input[name=email]').fill('ana@t.example');
      await page.locator('input[name=clave]').fill('mal');
      await page.getByRole('button', { name: 'Entrar' }).click();
      await page.getByRole('button', { name: 'Entrando…' }).waitFor();
      assert.ok(await page.getByRole('button', { name: 'Entrando…' }).isDisabled());
      assert.deepEqual(api.de('entrar')[0].cuerpo, { site: 'taller.example', email: 'ana@t.example', clave: 'mal' });
      soltar({ status: 400, cuerpo: { error: 'Email o contraseña incorrectos' } });
      await page.locator('.msg.mal').waitFor();
      assert.equal(await texto(page, '.msg.mal'), 'Email o contraseña incorrectos');
      assert.equal(await page.locator('input[name=email]').inputValue(), 'ana@t.example');
      await page.getByRole('button', { name: 'EN', exact: true }).click();
      assert.equal(await texto(page, '.msg.mal'), 'Wrong email or password');

      api.respuestas.entrar = null;
      api.estado = dentro();
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.getByText('Signed in as').first().waitFor();
    }, { estados: [400] });
  });

  test('test notification, reload, start at sign-in and a 401 from any call', async () => {
    await conPagina(dentro(), async (page) => {
      const aviso = page.locator('button[data-acc=aviso]');
      await aviso.click();
      await page.getByRole('button', { name: 'Enviado: mira el móvil' }).waitFor();
      api.respuestas['aviso-prueba'] = { status: 400, cuerpo: { error: 'HTTP 500' } };
      await aviso.click();
      await page.getByRole('button', { name: 'No se pudo enviar' }).waitFor();

      api.respuestas.recargar = { status: 400, cuerpo: { error: 'No se pudieron leer tus impresoras: HTTP 500' } };
      await page.getByRole('button', { name: 'EN', exact: true }).click();
      const dialogo = new Promise((ok) => page.once('dialog', (d) => { ok(d.message()); d.dismiss(); }));
      await page.getByRole('button', { name: 'Reload' }).click();
      assert.equal(await dialogo, "Couldn't read your printers: HTTP 500");

      await page.locator('input[data-acc=arranque]').click();
      await esperar(() => api.de('arranque').length > 0);
      assert.deepEqual(api.de('arranque').map((l) => l.cuerpo), [{ on: false }]);

      api.respuestas.probar = { status: 401, cuerpo: { error: 'Escribe el código de acceso', necesitaCodigo: true } };
      // The state starts asking for the code only once the form is open: a
      // tick that came earlier would already show the code card.
      await bloque(page, 'imp-voron').getByRole('button', { name: 'Change' }).click();
      api.respuestas.estado = (l) => (l.cabeceras['x-codigo'] === '135790'
        ? null : { status: 401, cuerpo: { error: 'Escribe el código de acceso', necesitaCodigo: true } });
      await bloque(page, 'imp-voron').getByRole('button', { name: 'Test connection' }).click();
      await page.getByText('Enter the access code').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'cod');
      await page.keyboard.type(' 135790 ');
      await page.keyboard.press('Enter');
      await page.getByText('Signed in as').first().waitFor();
      assert.equal(await page.evaluate(() => sessionStorage.getItem('fjdx-cod')), '135790');
      assert.equal(api.de('estado').at(-1).cabeceras['x-codigo'], '135790');
      assert.equal(api.de('estado').at(-1).cabeceras['x-fjdx'], '1');
    }, { estados: [400, 401] });
  });
});

describe('aspecto', () => {
  test('English on a 375 px phone: one column, nothing wider than the screen', async () => {
    await conPagina({ ...dentro(), encontradas: [{ tipo: 'bambu', ip: '192.168.1.77', nombre: 'X1C-Taller-con-un-nombre-larguísimo', modelo: 'X1 Carbon', serie: '01S00C999999999' }] }, async (page) => {
      await page.getByText('Find printers on my network').first().waitFor();
      await bloque(page, 'imp-x1c').getByRole('button', { name: 'Change' }).click();
      await page.locator('details[data-registro] summary').click();
      const ancho = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(ancho <= 375, `la página mide ${ancho} px de ancho`);
      await page.screenshot({ path: path.join(CAPTURAS, 'movil-en.png'), fullPage: true });
    }, { opciones: { locale: 'en-US', ancho: 375, alto: 812, movil: true } });
  });

  test('wide desktop: the column stops at 880 px; dark scheme uses the light accent', async () => {
    await conPagina({ ...dentro(), red: true, codigo: '004721' }, async (page) => {
      const ancho = await page.locator('main').evaluate((m) => m.getBoundingClientRect().width);
      assert.ok(ancho <= 880, `la columna mide ${ancho} px`);
      const colores = await page.evaluate(() => [getComputedStyle(document.querySelector('.num')).backgroundColor,
        getComputedStyle(document.body).backgroundColor]);
      assert.equal(colores[0], 'rgb(92, 194, 199)');
      assert.equal(colores[1], 'rgb(15, 20, 22)');
      await page.screenshot({ path: path.join(CAPTURAS, 'escritorio-oscuro.png'), fullPage: true });
    }, { opciones: { ancho: 1400, esquema: 'dark' } });
  });
});
