// The page's language: the first choice from storage or the browser, the
// table of its own texts (T, EN) and the translation of the program's
// messages (TS, PAT), evaluated with the page's own functions in the browser.

import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { apiFalsa, RAIZ } from './lib/api_falsa.mjs';
import { fuera } from './lib/estados.mjs';
import { abrirNavegador, sinErrores } from './lib/navegador.mjs';

let api;
before(async () => { api = await apiFalsa(fuera()); });
after(async () => { await api.cerrar(); });

async function conPagina(fn, opciones = {}) {
  const nav = await abrirNavegador(opciones);
  try {
    await nav.page.goto(api.url);
    await nav.page.locator('main h2').first().waitFor();
    await fn(nav.page);
    sinErrores(nav);
  } finally {
    await nav.cerrar();
  }
}

const NO_LLEGO = 'No llego a la impresora. ¿Está encendida y en la misma red que este equipo? Revisa la IP.';
const CADUCADA = 'la sesión ha caducado: vuelve a entrar con tu email y contraseña';

// Spanish message → what its English must be: a text (exact), or
// {cambia: true} (translated, wording free), optionally with the part that
// must come first (`empieza`) or the Spanish part whose own translation
// must end it (`acaba`). One or more cases per pattern, in the patterns'
// order, then the rules around them.
const CASOS = [
  ['Vigilando 1 impresora', 'Watching 1 printer'],
  ['Vigilando 2 impresoras', 'Watching 2 printers'],
  ['Conectado. Configura al menos una impresora.', { cambia: true }],
  [`Sin conexión con tu web: No encuentro tu web en https://t.example (HTTP 404)`, { acaba: 'No encuentro tu web en https://t.example (HTTP 404)' }],
  [`No se pudieron leer tus impresoras: ${CADUCADA}`, { acaba: CADUCADA }],
  [`no se pudieron leer tus impresoras: HTTP 500`, { acaba: 'HTTP 500' }],
  ['La impresora no acepta la contraseña, el código o la clave API. Revísalos.', { cambia: true }],
  ['La impresora responde pero no en ese puerto. ¿Es el tipo correcto?', { cambia: true }],
  [NO_LLEGO, { cambia: true }],
  ['La impresora responde pero no reconoce la petición. ¿Es el tipo correcto?', { cambia: true }],
  ['Código de acceso incorrecto. Míralo en la pantalla de la impresora (Ajustes › WLAN/Red) y vuelve a ponerlo.', { cambia: true }],
  ['código de acceso incorrecto. otra cosa', { cambia: true }],
  ['La impresora no deja conectarse. Activa el «Modo LAN» (y en firmwares nuevos el «Modo desarrollador») en Ajustes › Red.', { cambia: true }],
  ['Error de la impresora 300400C', 'Printer error 300400C'],
  ['Falta la IP de la impresora', { cambia: true }],
  ['FALTA LA IP DE LA IMPRESORA', { cambia: true }],
  ['Faltan el número de serie o el código de acceso', { cambia: true }],
  ['Falta la clave API de OctoPrint (Ajustes › Application Keys o API)', { cambia: true }],
  ['Faltan el número de serie y el código de comprobación (pantalla › Ajustes › Red, «Modo solo LAN»)', { cambia: true }],
  ['La impresora dice: check code error (revisa el número de serie y el código)', 'The printer says: check code error (check the serial number and code)'],
  ['La impresora no ha contestado en 15 segundos. Revisa la IP y que esté encendida.', { cambia: true }],
  ['La impresora rechazó la conexión (código 3)', 'The printer refused the connection (code 3)'],
  ['Respuesta inesperada de la impresora', { cambia: true }],
  ['Falta la dirección de tu taller online', { cambia: true }],
  ['No encuentro tu web en https://t.example (dial tcp: connection refused)', "Can't find your website at https://t.example (dial tcp: connection refused)"],
  ['Tu web todavía no tiene configurada la base de datos', { cambia: true }],
  ['Sin conexión con tu cuenta (i/o timeout)', { cambia: true, acaba: ' (i/o timeout)' }],
  ['Email o contraseña incorrectos', { cambia: true }],
  ['Todavía no has confirmado tu email: busca el correo de confirmación', { cambia: true }],
  ['La sesión ha caducado: vuelve a entrar con tu email y contraseña', { cambia: true }],
  ['Datos incompletos', { cambia: true }],
  ['No permitido', 'Not allowed'],
  ['Voron: conectada (imprimiendo)', 'Voron: connected (printing)'],
  [`Voron: sin conexión. ${NO_LLEGO}`, { empieza: 'Voron: offline. ', acaba: NO_LLEGO }],
  ['Voron: sin conexión. ', 'Voron: offline. '],
  ['Has entrado como ana@t.example', 'Signed in as ana@t.example'],
  ['Conector Forjadex 2.0.0 en marcha', 'Forjadex Connector 2.0.0 running'],
  ['Búsqueda terminada: no he encontrado impresoras', { cambia: true }],
  ['Búsqueda terminada: encontradas 3', 'Search finished: 3 found'],
  // The printer's name is the shortest that fits: the rest is the error.
  [`No se pudo subir el estado de Voron: ${CADUCADA}`, { cambia: true, acaba: CADUCADA }],
  ['No se pudo actualizar la página del cliente: HTTP 500', { cambia: true, acaba: 'HTTP 500' }],
  ['No se pudo mandar el aviso al móvil: Falta la IP de la impresora', { cambia: true, acaba: 'Falta la IP de la impresora' }],
  ['X1C: Terminada', 'X1C: finished'],
  ['Sala 2: Voron: en pausa', 'Sala 2: Voron: paused'],
  ['IMPRIMIENDO', 'printing'],
  ['terminada', 'finished'],
  ['ha fallado', 'failed'],
  ['en pausa', 'paused'],
  ['parada', 'idle'],
  // An exact entry of the page's table comes before the patterns.
  ['Parada', 'Idle'],
  // A log line keeps its stamp in front; a malformed stamp is no stamp.
  ['15/12 09:05:01  Voron: conectada (parada)', '15/12 09:05:01  Voron: connected (idle)'],
  ['15/12 09:05:01  Vigilando 1 impresora', '15/12 09:05:01  Watching 1 printer'],
  ['5/12 09:05:01  No permitido', '5/12 09:05:01  No permitido'],
  // Unknown texts pass unchanged.
  ['Conector cerrado desde la página de control', 'Conector cerrado desde la página de control'],
  ['No permitido del todo', 'No permitido del todo'],
  ['', ''],
];

describe('traducción', () => {
  test('TS gives the English of the program\'s messages by the rules and patterns, in order', async () => {
    await conPagina(async (page) => {
      const r = await page.evaluate((casos) => {
        L = 'es';
        const es = casos.map(([t]) => TS(t));
        L = 'en';
        return casos.map(([t, e], i) => ({
          es: es[i],
          en: TS(t),
          acaba: e.acaba === undefined ? undefined : TS(e.acaba),
        }));
      }, CASOS);
      CASOS.forEach(([t, e], i) => {
        const { es, en, acaba } = r[i];
        assert.equal(es, t, `en español queda igual: ${t}`);
        if (typeof e === 'string') {
          assert.equal(en, e, t);
          return;
        }
        if (e.cambia) {
          assert.notEqual(en, t, `sin traducir: ${t}`);
          assert.ok(en.length > 0 && !/[ñáéíóú¿]/i.test(en.replace(acaba ?? '', '')), `queda español: ${en}`);
        }
        if (e.empieza) assert.ok(en.startsWith(e.empieza), `${t} → ${en}`);
        if (acaba !== undefined) {
          assert.ok(en.endsWith(acaba), `${t} → ${en} (debía acabar en ${acaba})`);
          assert.ok(en.length > acaba.length && !t.startsWith(en.slice(0, en.length - acaba.length)), `${t} → ${en}`);
        }
      });
    });
  });

  test('every fixed text that the page passes through T has an English entry', async () => {
    const fuente = await fs.readFile(path.join(RAIZ, 'src/servidor/pagina.html'), 'utf8');
    const literales = [...fuente.matchAll(/\bT\('((?:[^'\\]|\\.)*)'\)/g)].map((m) => m[1].replace(/\\(.)/g, '$1'));
    assert.ok(literales.length > 40, 'the page passes its texts through T');
    await conPagina(async (page) => {
      const faltan = await page.evaluate((lits) => {
        const textos = [...lits, INTRO, NTFY1, ...Object.values(EST).map((e) => e[0]),
          'Sin configurar', 'Conectando…'];
        return textos.filter((t) => !Object.hasOwn(EN, t));
      }, literales);
      assert.deepEqual(faltan, []);
      // The forms' labels and help come from the program in both languages.
      const formularios = await page.evaluate(() => (fams || []).map((f) => [f.id,
        f.campos.filter((c) => !c.etiqueta.es || !c.etiqueta.en).map((c) => c.clave), !!(f.ayuda.es && f.ayuda.en)]));
      assert.equal(formularios.length, 7, 'the page has the family table');
      for (const [id, sinTraducir, ayuda] of formularios) {
        assert.deepEqual(sinTraducir, [], id);
        assert.ok(ayuda, id);
      }
      const telling = await page.evaluate(() => { L = 'en'; return [T('No conectar'), T('Lo que va pasando'), T('Quedan'), T('Parada'), T('Conectado como'), T(NTFY1)]; });
      assert.deepEqual(telling, ["Don't connect", 'Activity', 'Left', 'Idle', 'Signed in as',
        'Install the free <b>ntfy</b> app on your phone (Google Play or App Store).']);
    });
  });

  test('first language: the stored choice, else Spanish for es, ca, gl and eu browsers, English for the rest', async () => {
    // browser language, stored choice, language shown, a title it shows
    const casos = [
      ['ca-ES', null, 'es', 'Entra con tu cuenta'],
      ['gl-ES', null, 'es', 'Entra con tu cuenta'],
      ['eu', null, 'es', 'Entra con tu cuenta'],
      ['fr-FR', null, 'en', 'Sign in with your account'],
      ['en-US', 'es', 'es', 'Entra con tu cuenta'],
      ['es-ES', 'en', 'en', 'Sign in with your account'],
    ];
    for (const [locale, guardado, idioma, titulo] of casos) {
      const nav = await abrirNavegador({ locale });
      try {
        if (guardado) await nav.page.addInitScript((l) => localStorage.setItem('fjdx-lang', l), guardado);
        await nav.page.goto(api.url);
        await nav.page.locator('main h2').first().waitFor();
        const nombre = `${locale}, guardado ${guardado}`;
        assert.equal(await nav.page.evaluate(() => document.documentElement.lang), idioma, nombre);
        assert.equal((await nav.page.locator('main h2').first().innerText()).replace(/^1\s*/, ''), titulo, nombre);
        sinErrores(nav);
      } finally {
        await nav.cerrar();
      }
    }
  });

  test('the language buttons switch, remember the choice and keep it after a reload', async () => {
    await conPagina(async (page) => {
      await page.getByRole('button', { name: 'EN', exact: true }).click();
      assert.equal(await page.evaluate(() => localStorage.getItem('fjdx-lang')), 'en');
      await page.reload();
      await page.getByText('Sign in with your account').waitFor();
      await page.getByRole('button', { name: 'ES', exact: true }).click();
      await page.getByText('Entra con tu cuenta').waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('fjdx-lang')), 'es');
    }, { locale: 'fr-FR' });
  });
});
