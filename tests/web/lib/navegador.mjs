// Headless Chromium (Debian's) driven by playwright-core.
//
// abrirNavegador() starts one Chromium with a new, empty profile folder and
// only loopback traffic in mind: no first-run, background, sync, component
// update or QUIC traffic. It gives one page and the list of everything the
// page reported as an error (console errors and uncaught exceptions);
// cerrar() ends the browser and removes the profile.
//
// sinErrores() fails the test when that list holds anything but the browser's
// own note about an HTTP status the test asked for on purpose (Chromium
// reports a fetch answered with 401 as "Failed to load resource").

import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const BANDERAS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function abrirNavegador({
  locale = 'es-ES', ancho = 1100, alto = 900, esquema = 'light', movil = false,
} = {}) {
  const perfil = await fs.mkdtemp(path.join(os.tmpdir(), 'fjdx-chromium-'));
  const ctx = await chromium.launchPersistentContext(perfil, {
    executablePath: CHROMIUM,
    headless: true,
    args: BANDERAS,
    locale,
    viewport: { width: ancho, height: alto },
    colorScheme: esquema,
    isMobile: movil,
    hasTouch: movil,
    deviceScaleFactor: movil ? 2 : 1,
  });
  const page = ctx.pages()[0] || await ctx.newPage();
  const errores = [];
  page.on('console', (m) => { if (m.type() === 'error') errores.push(m.text()); });
  page.on('pageerror', (e) => errores.push(`excepción: ${e.message}`));
  return {
    ctx,
    page,
    errores,
    async cerrar() {
      await ctx.close().catch(() => {});
      await fs.rm(perfil, { recursive: true, force: true });
    },
  };
}

export function sinErrores(nav, estadosEsperados = []) {
  const esperado = (t) => estadosEsperados.some(
    (n) => t.startsWith(`Failed to load resource: the server responded with a status of ${n} `));
  assert.deepEqual(nav.errores.filter((t) => !esperado(t)), [], 'la página informó de errores');
}

// Text of an element, with runs of white space made one blank.
export async function texto(page, selector) {
  const t = await page.locator(selector).innerText();
  return t.replace(/\s+/g, ' ').trim();
}
