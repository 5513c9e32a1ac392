#!/usr/bin/env python3
# An independent computation of the WireGuard handshake from the protocol
# paper, on Python's cryptography package and hashlib: the test hands it the
# keys, and compares what it prints with what our C++ produced.
# Input (stdin): lines "name hex" for si, sr, ei, er, psk, ts, ii, ir.
# Output: lines "name hex".
import hashlib
import hmac as _hmac
import sys

try:
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
except ImportError:
    print("missing python3-cryptography")
    sys.exit(3)


def H(*parts):
    return hashlib.blake2s(b"".join(parts)).digest()


def HMAC(key, data):
    return _hmac.new(key, data, hashlib.blake2s).digest()


def KDF(n, ck, data):
    t0 = HMAC(ck, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i]))
        out.append(prev)
    return out


def MAC(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def priv(b):
    return X25519PrivateKey.from_private_bytes(b)


def pub(k):
    return k.public_key().public_bytes_raw()


def DH(k, p):
    return k.exchange(X25519PublicKey.from_public_bytes(p))


def AEAD(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + counter.to_bytes(8, "little"), plain, ad)


v = {}
for line in sys.stdin:
    name, val = line.split()
    v[name] = bytes.fromhex(val)
si, sr, ei, er = priv(v["si"]), priv(v["sr"]), priv(v["ei"]), priv(v["er"])
Si, Sr, Ei, Er = pub(si), pub(sr), pub(ei), pub(er)
out = []

C = H(b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")
Hh = H(C, b"WireGuard v1 zx2c4 Jason@zx2c4.com")
Hh = H(Hh, Sr)
C = KDF(1, C, Ei)[0]
Hh = H(Hh, Ei)
C, k = KDF(2, C, DH(ei, Sr))
enc_static = AEAD(k, 0, Si, Hh)
Hh = H(Hh, enc_static)
C, k = KDF(2, C, DH(si, Sr))
enc_ts = AEAD(k, 0, v["ts"], Hh)
Hh = H(Hh, enc_ts)
msg = b"\x01\0\0\0" + v["ii"] + Ei + enc_static + enc_ts
msg += MAC(H(b"mac1----", Sr), msg) + b"\0" * 16
out += [("init_ck", C), ("init_h", Hh), ("init_msg", msg)]

C = KDF(1, C, Er)[0]
Hh = H(Hh, Er)
C = KDF(1, C, DH(er, Ei))[0]
C = KDF(1, C, DH(er, Si))[0]
C, tau, k = KDF(3, C, v["psk"])
Hh = H(Hh, tau)
enc_nothing = AEAD(k, 0, b"", Hh)
Hh = H(Hh, enc_nothing)
msg = b"\x02\0\0\0" + v["ir"] + v["ii"] + Er + enc_nothing
msg += MAC(H(b"mac1----", Si), msg) + b"\0" * 16
out += [("resp_ck", C), ("resp_h", Hh), ("resp_msg", msg)]

t_send, t_recv = KDF(2, C, b"")
out += [("t_init_send", t_send), ("t_init_recv", t_recv)]
for name, val in out:
    print(name, val.hex())
