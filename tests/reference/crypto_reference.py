#!/usr/bin/env python3
"""Independent model of the signature scheme, checked against our code.

Python integers model the big integers, NIST P-256 and the GOST-style hash
with its own message schedule; OpenSSL, when present, checks the points of
the development key. The C++ side answers through crypto-probe and the
vtupd-sign tool.

usage: crypto_reference.py PROBE VTUPD-SIGN SOURCE-DIR
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

P = 2**256 - 2**224 + 2**192 + 2**96 - 1
Q = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


# --- the curve, affine, None for the point at infinity -------------------

def on_curve(pt):
    x, y = pt
    return (y * y - (x * x * x - 3 * x + B)) % P == 0


def ec_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0]:
        if (a[1] + b[1]) % P == 0:
            return None
        lam = (3 * a[0] * a[0] - 3) * pow(2 * a[1], -1, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], -1, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return (x, (lam * (a[0] - x) - a[1]) % P)


def ec_mul(k, pt):
    result = None
    for bit in (bin(k)[2:] if k > 0 else ""):
        result = ec_add(result, result)
        if bit == "1":
            result = ec_add(result, pt)
    return result


def model_sign(d, k, e):
    k %= Q
    if k == 0:
        return None
    r = ec_mul(k, G)[0] % Q
    if r == 0:
        return None
    e %= Q
    e = e or 1
    s = (r * d + k * e) % Q
    return None if s == 0 else (r, s)


def model_verify(e, r, s, pub):
    r, s = r % Q, s % Q
    if r == 0 or s == 0:
        return False
    e %= Q
    e = e or 1
    v = pow(e, -1, Q)
    pt = ec_add(ec_mul(s * v % Q, G), ec_mul((Q - r) * v % Q, pub))
    return pt is not None and pt[0] % Q == r


# --- the GOST-style hash --------------------------------------------------

# Rows K8 .. K1 of the CryptoPro parameter set; row r substitutes nibble 7 - r.
SBOX = [
    [0x1, 0x3, 0xA, 0x9, 0x5, 0xB, 0x4, 0xF, 0x8, 0x6, 0x7, 0xE, 0xD, 0x0, 0x2, 0xC],
    [0xD, 0xE, 0x4, 0x1, 0x7, 0x0, 0x5, 0xA, 0x3, 0xC, 0x8, 0xF, 0x6, 0x2, 0x9, 0xB],
    [0x7, 0x6, 0x2, 0x4, 0xD, 0x9, 0xF, 0x0, 0xA, 0x1, 0x5, 0xB, 0x8, 0xE, 0xC, 0x3],
    [0x7, 0x6, 0x4, 0xB, 0x9, 0xC, 0x2, 0xA, 0x1, 0x8, 0x0, 0xE, 0xF, 0xD, 0x3, 0x5],
    [0x4, 0xA, 0x7, 0xC, 0x0, 0xF, 0x2, 0x8, 0xE, 0x1, 0x6, 0x5, 0xD, 0xB, 0x9, 0x3],
    [0x7, 0xF, 0xC, 0xE, 0x9, 0x4, 0x1, 0x0, 0x3, 0xB, 0x5, 0x2, 0x6, 0xA, 0x8, 0xD],
    [0x5, 0xF, 0x4, 0x0, 0x2, 0xD, 0xB, 0x9, 0x1, 0x7, 0x6, 0x3, 0xC, 0xE, 0xA, 0x8],
    [0xA, 0x4, 0x5, 0x6, 0x8, 0x1, 0x3, 0x7, 0xD, 0xC, 0xE, 0x0, 0x9, 0x2, 0xB, 0xF],
]
M32 = 0xFFFFFFFF


def f(x):
    y = 0
    for nibble in range(8):
        y |= SBOX[7 - nibble][(x >> (4 * nibble)) & 0xF] << (4 * nibble)
    return ((y << 11) | (y >> 21)) & M32


def encrypt(key, block):
    k = [int.from_bytes(key[4 * i:4 * i + 4], "little") for i in range(8)]
    n1 = int.from_bytes(block[0:4], "little")
    n2 = int.from_bytes(block[4:8], "little")
    for i, ki in enumerate(k * 3 + k[::-1]):
        if i % 2 == 0:
            n2 ^= f((n1 + ki) & M32)
        else:
            n1 ^= f((n2 + ki) & M32)
    return n2.to_bytes(4, "little") + n1.to_bytes(4, "little")


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def transform_a(x):
    return x[8:] + xor(x[0:8], x[8:16])


def transform_p(w):
    key = bytearray(32)
    for i in range(4):
        for k in range(8):
            key[i + 4 * k] = w[8 * i + k]
    return bytes(key)


def psi(x):
    words = [x[2 * i:2 * i + 2] for i in range(16)]
    new = words[0]
    for j in (1, 2, 3, 12, 15):
        new = xor(new, words[j])
    return x[2:] + new


C3 = bytes(0xFF if i in (1, 3, 5, 7, 8, 10, 12, 14, 17, 18, 20, 23, 24, 28, 29, 31) else 0 for i in range(32))


def step(h, m):
    keys = [transform_p(xor(h, m))]
    u, v = transform_a(h), transform_a(transform_a(m))
    keys.append(transform_p(xor(u, v)))
    u, v = xor(transform_a(u), C3), transform_a(transform_a(v))
    keys.append(transform_p(xor(u, v)))
    u, v = transform_a(u), transform_a(transform_a(v))
    keys.append(transform_p(xor(u, v)))
    s = b"".join(encrypt(keys[i], h[8 * i:8 * i + 8]) for i in range(4))
    for _ in range(12):
        s = psi(s)
    s = psi(xor(m, s))
    s = xor(h, s)
    for _ in range(61):
        s = psi(s)
    return s


def add_to_sum(total, block):
    # Word by word; a carry out of a word that was 0xFFFFFFFF with a carry
    # coming in is lost.
    words = [int.from_bytes(total[4 * i:4 * i + 4], "little") for i in range(8)]
    m = [int.from_bytes(block[4 * i:4 * i + 4], "little") for i in range(8)]
    carry = 0
    for i in range(8):
        t = (words[i] + m[i] + carry) & M32
        words[i] = t
        carry = 1 if t < m[i] else 0
    return b"".join(w.to_bytes(4, "little") for w in words)


def gost_hash(data):
    h, total, bits = bytes(32), bytes(32), 0
    for at in range(0, len(data), 32):
        block = data[at:at + 32]
        bits += 8 * len(block)
        block = block + bytes(32 - len(block))
        total = add_to_sum(total, block)
        h = step(h, block)
    h = step(h, (bits & (2**64 - 1)).to_bytes(32, "little"))
    h = step(h, total)
    return int.from_bytes(h, "little")


# --- word text ------------------------------------------------------------

def word_text(value):
    return "".join("%08X" % ((value >> (32 * i)) & M32) for i in range(8))


def from_word_text(text):
    return sum(int(text[8 * i:8 * i + 8], 16) << (32 * i) for i in range(8))


# --- the C++ side ---------------------------------------------------------

class Probe:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, *words):
        self.proc.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def hx(v):
    return ("-" if v < 0 else "") + format(abs(v), "x")


def point_answer(pt):
    return "fail" if pt is None else "%x %x" % pt


def trunc_rem(a, b):
    r = abs(a) % abs(b)
    return -r if a < 0 else r


def check_bigint(probe, rng):
    def sample():
        if rng.randrange(6) == 0:
            return rng.choice([0, 1, -1, 2**32 - 1, 2**32, -(2**32), 2**64 - 1, P, Q, -P])
        v = rng.getrandbits(rng.choice([1, 31, 32, 33, 63, 64, 65, 128, 255, 256, 257, 300, 512, 600]))
        return -v if rng.random() < 0.5 else v

    for _ in range(400):
        a, b = sample(), sample()
        check(probe.ask("bigint", "add", hx(a), hx(b)) == hx(a + b), "add %x %x" % (a, b))
        check(probe.ask("bigint", "sub", hx(a), hx(b)) == hx(a - b), "sub %x %x" % (a, b))
        check(probe.ask("bigint", "mul", hx(a), hx(b)) == hx(a * b), "mul %x %x" % (a, b))
        check(probe.ask("bigint", "cmp", hx(a), hx(b)) == str((a > b) - (a < b)), "cmp %x %x" % (a, b))
        if b != 0:
            check(probe.ask("bigint", "mod", hx(a), hx(b)) == hx(trunc_rem(a, b)), "mod %x %x" % (a, b))
        n = rng.randrange(1, 100)
        sign = -1 if a < 0 else 1
        check(probe.ask("bigint", "shl", hx(a), hx(n)) == hx(sign * (abs(a) << n)), "shl %x %d" % (a, n))
        check(probe.ask("bigint", "shr", hx(a), hx(n)) == hx(sign * (abs(a) >> n)), "shr %x %d" % (a, n))
    check(probe.ask("bigint", "mod", "5", "0") == "divide by zero", "mod by zero")
    # Dividends just below a multiple of divisors whose top word is small:
    # the quotient estimates of long division come out one too large and
    # take the add-back step.
    for _ in range(300):
        m = (1 << rng.choice([64, 96, 128, 256])) + rng.getrandbits(rng.choice([1, 32, 40]))
        a = m * rng.getrandbits(rng.choice([32, 64, 200])) - rng.getrandbits(8)
        check(probe.ask("bigint", "mod", hx(a), hx(m)) == hx(trunc_rem(a, m)), "mod near a multiple %x %x" % (a, m))
    for m in (P, Q, 7, 2**61 - 1):
        for _ in range(30):
            a = rng.randrange(-2 * m, 2 * m)
            want = "none" if a % m == 0 else hx(pow(a, -1, m))
            check(probe.ask("bigint", "inv", hx(a), hx(m)) == want, "inv %x mod %x" % (a, m))
    check(probe.ask("bigint", "inv", "6", "9") == "none", "inv with a common factor")


def check_hash(probe, rng):
    fox = b"The quick brown fox jumps over the lazy dog"
    # The model's step agrees with the published digest of the parameter set.
    check(gost_hash(fox) == int.from_bytes(bytes.fromhex(
        "9004294a361a508c586fe53d1f1b02746765e71b765472786e4770d565830a76"), "little"), "model: fox digest")
    cases = [b"", b"a", bytes(32), bytes(33), b"\xff" * 32 + b"\x01" + bytes(31), b"\xff" * 96, b"\xff" * 200]
    for n in list(range(0, 70)) + [95, 96, 97, 1000]:
        cases.append(bytes(rng.getrandbits(8) for _ in range(n)))
    for data in cases:
        check(probe.ask("hash", data.hex() or "-") == hx(gost_hash(data)),
              "hash of %d bytes %s" % (len(data), data[:8].hex()))


def check_curve(probe, rng):
    check(on_curve(G), "model: G on the curve")
    check(ec_mul(Q, G) is None, "model: q G is infinity")
    for _ in range(20):
        d = rng.randrange(1, Q)
        check(probe.ask("pub", hx(d)) == point_answer(ec_mul(d, G)), "public key of %x" % d)
    check(probe.ask("pub", "0") == "fail", "public key of 0")
    check(probe.ask("pub", hx(Q)) == "fail", "public key of q")
    check(probe.ask("pub", hx(Q + 5)) == point_answer(ec_mul(5, G)), "public key of q + 5")
    gx, gy = G
    check(probe.ask("mul", hx(gx), hx(gy), "1") == point_answer(G), "1 G")
    check(probe.ask("mul", hx(gx), hx(gy), "0") == "fail", "0 G")
    check(probe.ask("mul", hx(gx), hx(gy), hx(Q)) == "fail", "q G")
    check(probe.ask("mul", hx(gx), hx(gy), hx(Q - 1)) == point_answer(ec_mul(Q - 1, G)), "(q - 1) G")
    for _ in range(20):
        a = ec_mul(rng.randrange(1, Q), G)
        b = ec_mul(rng.randrange(1, Q), G)
        k1, k2 = rng.randrange(0, Q), rng.randrange(0, Q)
        want = ec_add(ec_mul(k1, a), ec_mul(k2, b))
        got = probe.ask("mul2", hx(a[0]), hx(a[1]), hx(k1), hx(b[0]), hx(b[1]), hx(k2))
        check(got == point_answer(want), "mul2 random")
    # The two points are each other's negation (their sum is infinity), or equal.
    a = ec_mul(rng.randrange(1, Q), G)
    neg = (a[0], (P - a[1]) % P)
    for k1, k2 in ((3, 5), (5, 3), (7, 7), (2**200 + 1, 2**199 + 3)):
        want = ec_add(ec_mul(k1, a), ec_mul(k2, neg))
        got = probe.ask("mul2", hx(a[0]), hx(a[1]), hx(k1), hx(neg[0]), hx(neg[1]), hx(k2))
        check(got == point_answer(want), "mul2 of a point and its negation, %x %x" % (k1, k2))
        want = ec_mul(k1 + k2, a)
        got = probe.ask("mul2", hx(a[0]), hx(a[1]), hx(k1), hx(a[0]), hx(a[1]), hx(k2))
        check(got == point_answer(want), "mul2 of a point with itself, %x %x" % (k1, k2))


def check_signatures(probe, rng):
    d = rng.randrange(1, Q)
    pub = ec_mul(d, G)
    qx, qy = hx(pub[0]), hx(pub[1])
    for _ in range(10):
        k, e = rng.randrange(1, 2**256), rng.randrange(0, 2**256)
        want = model_sign(d, k, e)
        got = probe.ask("sign", hx(d), hx(k), hx(e))
        check(got == ("fail" if want is None else "%x %x" % want), "sign")
        if want is None:
            continue
        r, s = want
        for op in ("verify", "verify_table"):
            check(probe.ask(op, hx(e), hx(r), hx(s), qx, qy) == "0", op + " of a model signature")
            check(probe.ask(op, hx(e ^ 1), hx(r), hx(s), qx, qy) == "1", op + " of another digest")
    # r or s zero or a multiple of q, r + q and s + q, digests that are
    # multiples of q (taken as 1).
    k = rng.randrange(1, Q)
    e = rng.randrange(1, Q)
    r, s = model_sign(d, k, e)
    cases = [
        (e, r, s, True),
        (e, 0, s, False), (e, r, 0, False), (e, Q, s, False), (e, r, Q, False),
        (e, 2 * Q, s, False), (e, r, 2 * Q, False),
        (e, (r + 1) % Q, s, False),
    ]
    if e + Q < 2**256:
        cases.append((e + Q, r, s, True))
    if r + Q < 2**256:
        cases.append((e, r + Q, s, True))
    if s + Q < 2**256:
        cases.append((e, r, s + Q, True))
    for digest in (0, Q):
        rr, ss = model_sign(d, k, digest)
        cases.append((digest, rr, ss, True))
        cases.append((1, rr, ss, True))
    for e_, r_, s_, valid in cases:
        check(model_verify(e_, r_, s_, pub) == valid, "model verify %x %x %x" % (e_, r_, s_))
        for op in ("verify", "verify_table"):
            got = probe.ask(op, hx(e_), hx(r_), hx(s_), qx, qy)
            check(got == ("0" if valid else "1"), "%s e=%x r=%x s=%x" % (op, e_, r_, s_))


def openssl_public_key(d):
    """d G as OpenSSL derives it from a DER private key; None without openssl."""
    if not shutil.which("openssl"):
        return None
    oid = bytes.fromhex("06082a8648ce3d030107")  # prime256v1
    body = bytes.fromhex("020101") + b"\x04\x20" + d.to_bytes(32, "big") + b"\xa0" + bytes([len(oid)]) + oid
    der = b"\x30" + bytes([len(body)]) + body
    out = subprocess.run(["openssl", "ec", "-inform", "DER", "-noout", "-text"], input=der,
                         capture_output=True, check=True).stdout.decode()
    pub_hex = re.search(r"pub:\s*((?:[0-9a-f]{2}:?\s*)+)", out).group(1)
    raw = bytes.fromhex(re.sub(r"[^0-9a-f]", "", pub_hex))
    assert raw[0] == 4
    return int.from_bytes(raw[1:33], "big"), int.from_bytes(raw[33:65], "big")


def check_keys_and_tool(sign_tool, source_dir, rng):
    key_file = os.path.join(source_dir, "tests", "keys", "dev-private.key")
    with open(key_file) as f:
        dev = from_word_text(f.read().strip())
    with open(os.path.join(source_dir, "cmake", "signing-key.cmake")) as f:
        default_key = re.search(r'"([0-9A-F]{128})"', f.read()).group(1)
    pub = ec_mul(dev, G)
    check(word_text(pub[0]) + word_text(pub[1]) == default_key, "the default build key is the development key's")
    from_openssl = openssl_public_key(dev)
    if from_openssl is not None:
        check(from_openssl == pub, "OpenSSL derives the same public key")
    out = subprocess.run([sign_tool, "public-key", "--key", key_file], capture_output=True, text=True, check=True)
    check(out.stdout.strip() == default_key, "vtupd-sign public-key")
    check(word_text(dev) not in out.stdout + out.stderr, "the private key is not printed")

    with tempfile.TemporaryDirectory() as tmp:
        data = bytes(rng.getrandbits(8) for _ in range(300))
        path = os.path.join(tmp, "doc.xml")
        with open(path, "wb") as f:
            f.write(data)
        out = subprocess.run([sign_tool, "signature", "--key", key_file, path], capture_output=True, text=True,
                             check=True).stdout.strip()
        check(len(out) == 128, "signature text length")
        check(model_verify(gost_hash(data), from_word_text(out[:64]), from_word_text(out[64:]), pub),
              "the model accepts vtupd-sign's signature")

        script = os.path.join(tmp, "s.lua")
        with open(script, "wb") as f:
            f.write(b'print("hello")\n')
        subprocess.run([sign_tool, "sign-script", "--key", key_file, script], check=True)
        with open(script, "rb") as f:
            signed = f.read()
        body, trailer = signed[:-135], signed[-135:]
        check(body == b'print("hello")\n' and trailer.startswith(b"--sign="), "trailer appended")
        text = trailer[7:].decode()
        check(model_verify(gost_hash(body), from_word_text(text[:64]), from_word_text(text[64:]), pub),
              "the model accepts the script trailer")

        new_key = os.path.join(tmp, "new.key")
        out = subprocess.run([sign_tool, "keygen", "--key", new_key], capture_output=True, text=True, check=True)
        with open(new_key) as f:
            d = from_word_text(f.read().strip())
        made = ec_mul(d, G)
        check(out.stdout.strip() == word_text(made[0]) + word_text(made[1]), "keygen prints the public key")
        check((os.stat(new_key).st_mode & 0o777) == 0o600, "keygen writes the key file for its owner only")
        again = subprocess.run([sign_tool, "keygen", "--key", new_key], capture_output=True, text=True)
        check(again.returncode != 0, "keygen never replaces a key file")

        # A key of zero modulo q would make signatures that nothing accepts.
        for value in (0, Q):
            bad_key = os.path.join(tmp, "bad.key")
            with open(bad_key, "w") as f:
                f.write(word_text(value) + "\n")
            out = subprocess.run([sign_tool, "sign-script", "--key", bad_key, script], capture_output=True,
                                 text=True)
            check(out.returncode != 0 and "zero modulo the group order" in out.stderr,
                  "a key of %x is refused" % value)
            with open(script, "rb") as f:
                check(f.read() == signed, "a refused key leaves the script as it was")


def main():
    probe_path, sign_tool, source_dir = sys.argv[1:4]
    rng = random.Random(20261215)
    probe = Probe(probe_path)
    try:
        check_bigint(probe, rng)
        check_hash(probe, rng)
        check_curve(probe, rng)
        check_signatures(probe, rng)
    finally:
        probe.close()
    check_keys_and_tool(sign_tool, source_dir, rng)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
