// A fake Klipper printer: Moonraker's object query on a loopback port.
//   GET /printer/objects/query?print_stats&display_status&virtual_sdcard&extruder&heater_bed
// answers {"result": {"status": {…}}} with `status`; anything else is 404.
// `peticiones` counts the queries.

import http from 'node:http';

export async function moonrakerFalso(status) {
  const m = { status, peticiones: 0, puerto: 0 };
  const servidor = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    if (req.method === 'GET' && u.pathname === '/printer/objects/query') {
      m.peticiones += 1;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ result: { eventtime: 1234.5, status: m.status } }));
    }
    res.writeHead(404, { 'Content-Type': 'application/json' });
    return res.end('{"error":{"code":404,"message":"Not Found"}}');
  });
  await new Promise((ok) => servidor.listen(0, '127.0.0.1', ok));
  m.puerto = servidor.address().port;
  m.cerrar = () => new Promise((ok) => { servidor.closeAllConnections(); servidor.close(ok); });
  return m;
}
