// A stand-in for the program's control server, for behaviour of the page
// alone: it serves the real page and icon from the source tree with the
// program's headers (the content security policy included), answers
// /api/estado with whatever state the test has put in `estado` (with the
// real program's type list as "tipos" unless the state has its own),
// answers /api/familias with the family table of the real program (asked of
// the binary once, so no copy of the table lives here), and records every API
// call. Other endpoints answer {"ok":true} unless the test set an
// answer in `respuestas` (an object {status, cuerpo} or a function of the
// call that returns one; a text `cuerpo` is sent as it is).
//
// It checks nothing of the access rule: the real binary's tests do that.

import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { iniciarConector, pedir } from './conector.mjs';

export const RAIZ = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const PAGINA = path.join(RAIZ, 'src/servidor/pagina.html');
const ICONO = path.join(RAIZ, 'src/servidor/icono.svg');
const CSP = "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
  + "img-src 'self' data:; connect-src 'self'";

// The program's own answers to /api/familias and /api/estado's "tipos".
async function tablasDelPrograma() {
  const c = await iniciarConector();
  try {
    const leer = async (ruta) => {
      const r = await pedir(c.puerto, ruta, { 'X-FJDX': '1' });
      if (r.status !== 200) throw new Error(`${ruta}: ${r.status} ${r.cuerpo}`);
      return JSON.parse(r.cuerpo);
    };
    return { familias: await leer('/api/familias'), tipos: (await leer('/api/estado')).tipos };
  } finally {
    await c.parar();
  }
}

export async function apiFalsa(estado) {
  const { familias, tipos } = await tablasDelPrograma();
  const pagina = await fs.readFile(PAGINA);
  const icono = await fs.readFile(ICONO);
  const f = {
    estado,
    tipos,
    respuestas: {},
    llamadas: [],
    url: '',
    // The calls made to one endpoint, oldest first.
    de(ep) { return this.llamadas.filter((l) => l.ep === ep); },
  };

  const servidor = http.createServer((req, res) => {
    const trozos = [];
    req.on('data', (t) => trozos.push(t));
    req.on('end', async () => {
      if (req.url === '/') {
        res.writeHead(200, {
          'Content-Type': 'text/html; charset=utf-8',
          'Cache-Control': 'no-store',
          'X-Frame-Options': 'DENY',
          'Content-Security-Policy': CSP,
        });
        return res.end(pagina);
      }
      if (req.url === '/icono.svg') {
        res.writeHead(200, { 'Content-Type': 'image/svg+xml' });
        return res.end(icono);
      }
      if (!req.url.startsWith('/api/')) {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
        return res.end('404 page not found\n');
      }
      const texto = Buffer.concat(trozos).toString('utf8');
      let cuerpo = null;
      try { cuerpo = texto ? JSON.parse(texto) : null; } catch { cuerpo = texto; }
      const llamada = { ep: req.url.slice(5), metodo: req.method, cuerpo, cabeceras: req.headers };
      f.llamadas.push(llamada);
      let r = f.respuestas[llamada.ep];
      if (typeof r === 'function') r = await r(llamada);
      if (!r) {
        const fijas = { estado: f.estado && { tipos, ...f.estado }, familias };
        r = { status: 200, cuerpo: Object.hasOwn(fijas, llamada.ep) ? fijas[llamada.ep] : { ok: true } };
      }
      const datos = typeof r.cuerpo === 'string' ? r.cuerpo : `${JSON.stringify(r.cuerpo)}\n`;
      res.writeHead(r.status, {
        'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store',
      });
      res.end(datos);
    });
  });
  await new Promise((ok) => servidor.listen(0, '127.0.0.1', ok));
  f.url = `http://127.0.0.1:${servidor.address().port}/`;
  f.cerrar = () => new Promise((ok) => { servidor.closeAllConnections(); servidor.close(ok); });
  return f;
}
