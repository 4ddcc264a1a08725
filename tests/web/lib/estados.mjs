// State objects as /api/estado gives them, for the tests against the fake
// control API. Each call returns a fresh copy that a test may change. The
// type list ("tipos") is left out: the fake API adds the real program's.


// Signed out: the sign-in card alone.
export function fuera() {
  return {
    version: '2.0.0', site: 'https://forjadex.com', email: '', conectado: false, sesion: false,
    app: 'Forjadex', estado: '', tema: 'kelmora-0123456789ab', arranque: true, red: false,
    codigo: '', servicio: false, logs: ['15/12 10:00:00  Conector Forjadex 2.0.0 en marcha'],
    so: 'linux', buscando: false, encontradas: null, impresoras: null,
  };
}

// Signed in with three printers: one printing, one idle Bambu Lab, one not
// connected.
export function dentro() {
  return {
    ...fuera(),
    site: 'https://taller.example/',
    email: 'ana@taller.example',
    conectado: true,
    sesion: true,
    estado: 'Vigilando 2 impresoras',
    logs: [
      '15/12 10:00:00  Conector Forjadex 2.0.0 en marcha',
      '15/12 10:00:02  Has entrado como ana@taller.example',
      '15/12 10:00:03  Vigilando 2 impresoras',
      '15/12 10:00:04  Voron: conectada (imprimiendo)',
      '15/12 10:00:05  X1C: conectada (parada)',
    ],
    impresoras: [
      {
        id: 'imp-voron', nombre: 'Voron', tipo: 'klipper', ip: '192.168.1.40', puerto: 7125,
        vivo: {
          estado: 'printing', pct: 42.5, restante: 125, archivo: 'soporte_v3.gcode',
          capa: 57, capas: 210, tBoquilla: 214.6, tCama: 60.2,
        },
        modelo: '',
      },
      {
        id: 'imp-x1c', nombre: 'X1C', tipo: 'bambu', ip: '192.168.1.41', serie: '01S00C000000001',
        codigo: '••••78', vivo: { estado: 'idle', pct: 0, restante: 0, archivo: '' }, modelo: '',
      },
      { id: 'imp-nueva', nombre: 'Ender nueva', tipo: 'no', vivo: null, modelo: '' },
    ],
  };
}
