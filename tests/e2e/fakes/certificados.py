"""TLS certificates for the test peers, made fresh for each run (valid one
day), as PEM files in a folder of the caller's:

  crear_certificados  a CA and a server certificate for a host signed by it:
                      the workshop site, ntfy and mosquitto, which the program
                      trusts through SSL_CERT_FILE=ca (and refuses without it);
  certificado_propio  a self-signed certificate: what a printer's broker
                      shows, which nobody can check.
"""

from __future__ import annotations

import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def _nombre(texto: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, texto)])


def _san(host: str) -> x509.SubjectAlternativeName:
    try:
        return x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(host))])
    except ValueError:
        return x509.SubjectAlternativeName([x509.DNSName(host)])


def _firmar(sujeto: x509.Name, emisor: x509.Name, publica, firma, extensiones) -> x509.Certificate:
    ahora = datetime.datetime.now(datetime.timezone.utc)
    b = (
        x509.CertificateBuilder()
        .subject_name(sujeto)
        .issuer_name(emisor)
        .public_key(publica)
        .serial_number(x509.random_serial_number())
        .not_valid_before(ahora - datetime.timedelta(minutes=5))
        .not_valid_after(ahora + datetime.timedelta(days=1))
    )
    for ext, critica in extensiones:
        b = b.add_extension(ext, critical=critica)
    return b.sign(firma, hashes.SHA256())


def _escribir(ruta: str, cert_o_clave) -> str:
    with open(ruta, "wb") as f:
        if isinstance(cert_o_clave, x509.Certificate):
            f.write(cert_o_clave.public_bytes(serialization.Encoding.PEM))
        else:
            f.write(cert_o_clave.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
    return ruta


def crear_certificados(carpeta: str, host: str = "127.0.0.1") -> tuple[str, str, str]:
    """A CA and a certificate for `host` signed by it: returns (ca, cert, key)."""
    clave_ca = ec.generate_private_key(ec.SECP256R1())
    nombre_ca = _nombre("CA del sitio falso")
    ca = _firmar(nombre_ca, nombre_ca, clave_ca.public_key(), clave_ca, [
        (x509.BasicConstraints(ca=True, path_length=None), True),
        (x509.KeyUsage(False, False, False, False, False, True, True, False, False), True),
    ])
    clave = ec.generate_private_key(ec.SECP256R1())
    cert = _firmar(_nombre(host), nombre_ca, clave.public_key(), clave_ca, [
        (_san(host), False),
        (x509.BasicConstraints(ca=False, path_length=None), True),
        (x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), False),
    ])
    return (_escribir(os.path.join(carpeta, "ca.pem"), ca), _escribir(os.path.join(carpeta, "cert.pem"), cert),
            _escribir(os.path.join(carpeta, "key.pem"), clave))


def certificado_propio(carpeta: str, host: str = "127.0.0.1") -> tuple[str, str]:
    """A self-signed certificate for `host` and its key: returns (cert, key)."""
    clave = ec.generate_private_key(ec.SECP256R1())
    nombre = _nombre("impresora falsa")
    cert = _firmar(nombre, nombre, clave.public_key(), clave, [(_san(host), False)])
    return (_escribir(os.path.join(carpeta, "broker.pem"), cert),
            _escribir(os.path.join(carpeta, "broker.key"), clave))
