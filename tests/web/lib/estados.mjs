// State objects as /api/estado gives them, for the tests against the fake
// control API. Each call returns a fresh copy that a test may change.

export const TIPOS = [
  { id: 'bambu', nombre: 'Bambu Lab (X1, P1P, P1S, P2S, A1, A1 mini, H2D)' },
  { id: 'prusalink', nombre: 'Prusa con PrusaLink (MK4, MK4S, MK3.9, Core One, XL, MINI+)' },
  { id: 'klipper', nombre: 'Klipper / Moonraker (Snapmaker U1, Voron, Qidi, Sovol SV08, Elegoo Neptune 4, Creality con Klipper…)' },
  { id: 'creality', nombre: 'Creality de serie (K1, K1C, K1 Max, K2 Plus, Ender-3 V3, Hi) · beta' },
  { id: 'elegoo', nombre: 'Elegoo Centauri Carbon y resina SDCP (Saturn 4 Ultra, Mars 5 Ultra) · beta' },
  { id: 'flashforge', nombre: 'Flashforge Adventurer 5M / 5M Pro · beta' },
  { id: 'octoprint', nombre: 'OctoPrint (cualquier impresora conectada a un OctoPi)' },
];

// Signed out: the sign-in card alone.
export function fuera() {
  return {
    version: '2.0.0', site: 'https://forjadex.com', email: '', conectado: false, sesion: false,
    app: 'Forjadex', estado: '', tema: 'kelmora-0123456789ab', arranque: true, red: false,
    codigo: '', servicio: false, logs: ['15/12 10:00:00  Conector Forjadex 2.0.0 en marcha'],
    tipos: TIPOS, so: 'linux', buscando: false, encontradas: null, impresoras: null,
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
