window.CONFIG = {
  SUPABASE_URL: "https://abcd.supabase.co/",
  SUPABASE_ANON_KEY: 'eyJhbGciOiJIUzI1NiJ9.e30.x',
  APP_NAME: "Taller Kelmora"
};
