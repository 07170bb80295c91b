# Independent check of a flattened JWS with python3-cryptography (Debian's /usr/bin/python3).
#   verify_jws.py jwk  <jws-file> <account-key-pem-file>  -> verifies with the header's jwk,
#       checks that jwk is the PEM key's public key, prints header, payload and thumbprint
#   verify_jws.py hmac <jws-file> <base64url-key>         -> verifies an HS256 JWS
import base64, hashlib, hmac, json, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils


def d(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


mode, path, arg = sys.argv[1], sys.argv[2], sys.argv[3]
jws = json.load(open(path))
header = json.loads(d(jws["protected"]))
signed = (jws["protected"] + "." + jws["payload"]).encode()
sig = d(jws["signature"])
out = {"header": header, "payload": d(jws["payload"]).decode()}
if mode == "jwk":
    jwk = header["jwk"]
    pem = serialization.load_pem_private_key(open(arg, "rb").read(), None).public_key()
    if jwk["kty"] == "EC":
        curve = {"P-256": ec.SECP256R1(), "P-384": ec.SECP384R1()}[jwk["crv"]]
        pub = ec.EllipticCurvePublicNumbers(int.from_bytes(d(jwk["x"]), "big"), int.from_bytes(d(jwk["y"]), "big"), curve).public_key()
        half = len(sig) // 2
        der = utils.encode_dss_signature(int.from_bytes(sig[:half], "big"), int.from_bytes(sig[half:], "big"))
        pub.verify(der, signed, ec.ECDSA(hashes.SHA256() if header["alg"] == "ES256" else hashes.SHA384()))
        members = ["crv", "kty", "x", "y"]
    else:
        pub = rsa.RSAPublicNumbers(int.from_bytes(d(jwk["e"]), "big"), int.from_bytes(d(jwk["n"]), "big")).public_key()
        pub.verify(sig, signed, padding.PKCS1v15(), hashes.SHA256())
        members = ["e", "kty", "n"]
    if pub.public_numbers() != pem.public_numbers():
        sys.exit("jwk is not the account key")
    canonical = json.dumps({k: jwk[k] for k in members}, sort_keys=True, separators=(",", ":"))
    out["thumbprint"] = b64(hashlib.sha256(canonical.encode()).digest())
elif mode == "hmac":
    if not hmac.compare_digest(hmac.new(d(arg), signed, hashlib.sha256).digest(), sig):
        sys.exit("HMAC mismatch")
print(json.dumps(out))
