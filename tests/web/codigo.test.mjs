// Network mode with the real program: a browser that reaches it by an
// address that is not one of the local host names (127.0.0.2 is loopback,
// but not "localhost", "127.0.0.1" or "::1") is "another device" and must
// give the access code; the computer itself needs none.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { iniciarConector, puertoLibre } from './lib/conector.mjs';
import { abrirNavegador, sinErrores, texto } from './lib/navegador.mjs';

test('in network mode another device gets the code card; a wrong code asks again, the right one loads the page for the tab', async () => {
  const cerrado = `http://127.0.0.1:${await puertoLibre()}`;
  const c = await iniciarConector({ args: ['--red'], config: { site: cerrado, codigo: '004721' } });
  const nav = await abrirNavegador();
  try {
    const { page } = nav;
    await page.goto(`http://127.0.0.2:${c.puerto}/`);
    await page.getByText('Escribe el código de acceso').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cod');
    assert.equal(await page.locator('#cod').getAttribute('inputmode'), 'numeric');

    await page.keyboard.type('111111');
    await page.keyboard.press('Enter');
    await page.locator('#cod').waitFor();
    assert.equal(await page.locator('#cod').inputValue(), '', 'asked again');
    assert.equal(await page.locator('main h2').count(), 1);

    await page.locator('#cod').fill(' 004721 ');
    await page.keyboard.press('Enter');
    await page.getByText('Entra con tu cuenta').waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('fjdx-cod')), '004721');

    await page.reload();
    await page.getByText('Entra con tu cuenta').waitFor();
    assert.equal(await page.locator('#cod').count(), 0, 'the code lasts for the tab');

    // The computer that runs the program never needs the code.
    const local = await nav.ctx.newPage();
    await local.goto(c.url);
    await local.getByText('Entra con tu cuenta').waitFor();
    assert.equal(await texto(local, '#ver'), 'v2.0.0');
    sinErrores(nav, [401]);
  } catch (e) {
    throw new Error(`${e.message}\n--- salida del programa ---\n${c.salida()}`, { cause: e });
  } finally {
    await nav.cerrar();
    await c.parar();
  }
});
