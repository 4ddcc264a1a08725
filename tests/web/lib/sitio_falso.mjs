// A fake workshop site with its Supabase project on one loopback port, as
// much as the control page's flows need, written from what the program
// relies on:
//   GET  /config.js                       a script object literal with
//                                         SUPABASE_URL, SUPABASE_ANON_KEY, APP_NAME
//   POST /auth/v1/token?grant_type=...    "password" (email, password) or
//                                         "refresh_token"; header apikey
//   GET  /rest/v1/docs?select=data&id=eq.<id>   [{"data": …}] or []
//   POST /rest/v1/docs?on_conflict=user_id,id   stores a document
// Every REST request must carry the apikey and a Bearer token it issued.
// `impresoras` is the workshop's printer list in "ajustes"; `escritos`
// records the documents written.

import http from 'node:http';

export const CLAVE_ANON = 'anon-de-prueba';

export async function sitioFalso({ email = 'ana@taller.example', clave = 'secreta', impresoras = [] } = {}) {
  const s = { email, clave, impresoras, escritos: [], url: '', refrescos: 0 };
  let n = 0;
  const tokens = new Set();
  const refrescos = new Set(['refresco-guardado']);

  const responder = (res, status, cuerpo) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(cuerpo));
  };
  const emitir = (res) => {
    n += 1;
    const acceso = `acceso-${n}`;
    const refresco = `refresco-${n}`;
    tokens.add(acceso);
    refrescos.add(refresco);
    responder(res, 200, {
      access_token: acceso, refresh_token: refresco, expires_in: 3600,
      user: { id: 'usuario-1', email: s.email },
    });
  };

  const servidor = http.createServer((req, res) => {
    const trozos = [];
    req.on('data', (t) => trozos.push(t));
    req.on('end', () => {
      const u = new URL(req.url, 'http://x');
      let cuerpo = {};
      try { cuerpo = JSON.parse(Buffer.concat(trozos).toString('utf8') || '{}'); } catch { /* stays {} */ }
      if (req.method === 'GET' && u.pathname === '/config.js') {
        res.writeHead(200, { 'Content-Type': 'application/javascript' });
        return res.end(`window.FJDX = {\n  SUPABASE_URL: "${s.url}",\n  SUPABASE_ANON_KEY: '${CLAVE_ANON}',\n  APP_NAME: "Taller de Ana"\n};\n`);
      }
      if (req.headers.apikey !== CLAVE_ANON) return responder(res, 401, { message: 'Invalid API key' });
      if (req.method === 'POST' && u.pathname === '/auth/v1/token') {
        const g = u.searchParams.get('grant_type');
        if (g === 'password') {
          if (cuerpo.email === s.email && cuerpo.password === s.clave) return emitir(res);
          return responder(res, 400, { error_description: 'Invalid login credentials' });
        }
        if (g === 'refresh_token' && refrescos.has(cuerpo.refresh_token)) {
          refrescos.delete(cuerpo.refresh_token);
          s.refrescos += 1;
          return emitir(res);
        }
        return responder(res, 400, { error_description: 'Invalid Refresh Token' });
      }
      const token = String(req.headers.authorization || '').replace(/^Bearer /, '');
      if (!tokens.has(token)) return responder(res, 401, { message: 'JWT expired' });
      if (u.pathname === '/rest/v1/docs' && req.method === 'GET') {
        const id = String(u.searchParams.get('id') || '').replace(/^eq\./, '');
        if (id === 'ajustes') return responder(res, 200, [{ data: { impresoras: s.impresoras } }]);
        const escrito = s.escritos.findLast((e) => e.id === id);
        return responder(res, 200, escrito ? [{ data: escrito.data }] : []);
      }
      if (u.pathname === '/rest/v1/docs' && req.method === 'POST') {
        s.escritos.push({ id: cuerpo.id, data: cuerpo.data });
        res.writeHead(201);
        return res.end();
      }
      return responder(res, 404, { message: `no existe ${u.pathname}` });
    });
  });
  await new Promise((ok) => servidor.listen(0, '127.0.0.1', ok));
  s.url = `http://127.0.0.1:${servidor.address().port}`;
  s.cerrar = () => new Promise((ok) => { servidor.closeAllConnections(); servidor.close(ok); });
  return s;
}
