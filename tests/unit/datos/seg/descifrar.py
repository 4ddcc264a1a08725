"""Opens a sealed tracking record the way the site's tracking page does,
from the tracking code alone, with no code of the connector.

Usage: descifrar.py FILE, where FILE holds {"codigo", "iv", "ct"} as JSON.
Prints the id derived from the code on the first line and the decrypted
record on the second. Exits non-zero when the record does not open.
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

with open(sys.argv[1], encoding="utf-8") as f:
    sello = json.load(f)
codigo = sello["codigo"].encode("utf-8")

ident = hashlib.sha256(b"trk5q-nx:" + codigo).digest()[:12].hex()
clave = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32,
                   salt=b"trk5q-mzwv:" + ident.encode("ascii"),
                   iterations=60000).derive(codigo)
iv = base64.b64decode(sello["iv"], validate=True)
ct = base64.b64decode(sello["ct"], validate=True)
if len(iv) != 12:
    sys.exit("nonce de %d bytes" % len(iv))
texto = AESGCM(clave).decrypt(iv, ct, None)
sys.stdout.write(ident + "\n" + texto.decode("utf-8") + "\n")
