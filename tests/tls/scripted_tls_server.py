#!/usr/bin/env python3
"""A TLS 1.0/1.2 server for tests that can break the protocol on purpose.

It is written on plain sockets with python3-cryptography's primitives (only
what Debian 12's 38.0.4 has), so that every handshake step is ours to change.
It speaks the one suite and version it is told: by default
TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 under TLS 1.2, or one of the 3DES
suites, TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA and TLS_RSA_WITH_3DES_EDE_CBC_SHA,
under TLS 1.0 (IV chained from record to record) or TLS 1.2 (an explicit
IV per record), which no common server offers any more. ECDHE is on x25519
(P-256 or P-224 for the cases about points and curves), its parameters signed
with rsa_pkcs1_sha256 under TLS 1.2 and with RSA over MD5 and SHA-1 under
TLS 1.0. It does not resume sessions, renegotiate or check the client's
certificate.

    scripted_tls_server.py --make-pki DIR [--name NAME]
        writes DIR/ca.pem, DIR/leaf.pem and DIR/leaf.key: a CA and a leaf
        for NAME (localhost without one), 127.0.0.1 and ::1.
    scripted_tls_server.py --port P --control-port C --cert PEM --key PEM
        serves connections on P one after another until it is killed, each
        as the last script told. PEM may hold the chain to send, leaf first,
        with an RSA leaf. A script is a line sent to C:

            FAULT SUITE VERSION LOG

        with SUITE one of 0xc02f, 0xc012, 0x000a and VERSION one of 0x0301,
        0x0303. It holds for the connections that follow it, and is answered
        "ok", or "error: WHY" when it is refused. Before the first one the
        server speaks its default suite and version without a fault, to
        standard output. Without a fault ("none") it completes the handshake
        and answers each HTTP/1.1 request with a 200 whose body is the
        request target. With partial_record_when_idle the first answer on a
        connection is followed by the first bytes of a record that never
        ends, and a second request on that connection gets no answer but the
        end.

What a script's connections meet goes to its LOG, afresh, as JSON lines:
client_hello (record version, message in hex), client_certificate (the
Certificate message's body in hex), client_finished (whether it checked),
alert (level, description), application_data (record version, plaintext
length), request (the request head), error, and end
when the connection is over. A connection that sends nothing (a probe
for the listening port) leaves no line.
"""

import argparse
import contextlib
import datetime
import hashlib
import hmac
import ipaddress
import json
import os
import select
import socket
import struct
import sys
import warnings

from cryptography import x509
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.utils import CryptographyDeprecationWarning
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

with warnings.catch_warnings():
    # Later releases keep 3DES under another name and warn at this one,
    # the only one Debian 12's release has.
    warnings.filterwarnings("ignore", message=".*TripleDES", category=CryptographyDeprecationWarning)
    TripleDES = algorithms.TripleDES

CHANGE_CIPHER_SPEC, ALERT, HANDSHAKE, APPLICATION_DATA = 20, 21, 22, 23
HELLO_REQUEST, CLIENT_HELLO, SERVER_HELLO = 0, 1, 2
CERTIFICATE, SERVER_KEY_EXCHANGE, CERTIFICATE_REQUEST, SERVER_HELLO_DONE = 11, 12, 13, 14
CLIENT_KEY_EXCHANGE, FINISHED = 16, 20

TLS10, TLS12 = 0x0301, 0x0303
ECDHE_RSA_AES128_GCM, RSA_3DES = 0xC02F, 0x000A  # and 0xC012, ECDHE_RSA with 3DES
RSA_PKCS1_SHA256 = 0x0401
EXT_ALPN, EXT_NPN, EXT_POINT_FORMATS, EXT_RENEGOTIATION_INFO = 16, 13172, 11, 0xFF01
X25519, SECP256R1, SECP224R1 = 29, 23, 21
CURVES = {SECP256R1: ec.SECP256R1(), SECP224R1: ec.SECP224R1()}

FAULTS = [
    "none", "skip_server_key_exchange", "ccs_before_keys", "app_data_before_finished", "no_finished",
    "bad_ske_signature", "wrong_finished", "curve_not_offered", "invalid_point", "tampered_record",
    "replayed_record", "ssl3_version", "hello_request_after_handshake", "http_response", "not_handshake",
    "oversized_record", "alpn_and_npn", "never_finish", "request_client_cert", "fatal_alert", "warning_alert",
    "bad_mac", "bad_padding", "partial_record_when_idle",
]
SUITES, VERSIONS = ("0xc02f", "0xc012", "0x000a"), ("0x0301", "0x0303")
CBC_FAULTS = ("bad_mac", "bad_padding")  # one bit of the first answer's MAC or padding
ECDHE_FAULTS = ("skip_server_key_exchange", "curve_not_offered", "invalid_point", "bad_ske_signature")


class Ended(Exception):
    """The conversation cannot go on: the client closed, failed or alerted."""


def u8(data):
    return struct.pack(">B", len(data)) + data


def u16(data):
    return struct.pack(">H", len(data)) + data


def u24(data):
    return struct.pack(">I", len(data))[1:] + data


def flip_last_bit(data):
    return data[:-1] + bytes([data[-1] ^ 1])


def p_hash(digest, secret, seed, length):
    out, a = b"", seed
    while len(out) < length:
        a = hmac.new(secret, a, digest).digest()
        out += hmac.new(secret, a + seed, digest).digest()
    return out[:length]


def prf(version, secret, label, seed, length):
    """TLS 1.2's PRF with SHA-256 (RFC 5246, section 5); before it, P_MD5
    over the secret's first half XOR P_SHA1 over its second (RFC 2246,
    section 5), the halves sharing the middle byte of an odd length."""
    if version == TLS12:
        return p_hash(hashlib.sha256, secret, label + seed, length)
    half = (len(secret) + 1) // 2
    md5 = p_hash(hashlib.md5, secret[:half], label + seed, length)
    sha1 = p_hash(hashlib.sha1, secret[-half:], label + seed, length)
    return bytes(a ^ b for a, b in zip(md5, sha1))


def handshake_hash(version, messages):
    """The digest Finished is made over; before TLS 1.2 also the one RSA signs."""
    if version == TLS12:
        return hashlib.sha256(messages).digest()
    return hashlib.md5(messages).digest() + hashlib.sha1(messages).digest()


def sign_md5_sha1(key, data):
    """RSA over MD5 || SHA-1 of data without a DigestInfo (RFC 2246, section
    4.7): PKCS #1 block type 1, made by hand as the library only signs
    with an algorithm identifier."""
    digest = handshake_hash(TLS10, data)
    numbers, size = key.private_numbers(), (key.key_size + 7) // 8
    block = b"\x00\x01" + b"\xff" * (size - 3 - len(digest)) + b"\x00" + digest
    return pow(int.from_bytes(block, "big"), numbers.d, numbers.public_numbers.n).to_bytes(size, "big")


class Reader:
    """Bounds-checked reads of a handshake body; a short body raises Ended."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise Ended("short handshake message")
        self.at += n
        return self.data[self.at - n:self.at]

    def int(self, n):
        return int.from_bytes(self.take(n), "big")

    def block(self, n):
        return self.take(self.int(n))

    def done(self):
        return self.at == len(self.data)


class Gcm:
    """AES-128-GCM record protection of one direction (RFC 5288), TLS 1.2 only."""

    def __init__(self, key, salt):
        self.aead, self.salt, self.seq = AESGCM(key), salt, 0

    def seal(self, kind, plain):
        explicit = struct.pack(">Q", self.seq)
        aad = struct.pack(">QBHH", self.seq, kind, TLS12, len(plain))
        self.seq += 1
        return explicit + self.aead.encrypt(self.salt + explicit, plain, aad)

    def open(self, kind, version, payload):
        if len(payload) < 24:
            raise Ended("short protected record")
        explicit, sealed = payload[:8], payload[8:]
        aad = struct.pack(">QBHH", self.seq, kind, version, len(sealed) - 16)
        self.seq += 1
        return self.aead.decrypt(self.salt + explicit, sealed, aad)


class Cbc:
    """3DES-EDE-CBC with HMAC-SHA1, MAC then encrypt, of one direction
    (RFC 2246 and 5246, section 6.2.3.2). Under TLS 1.0 each record's IV is
    the last ciphertext block before it, the first one from the key block;
    later versions send a random IV at the head of each record. A failed
    check raises InvalidTag, like a GCM tag."""

    BLOCK, MAC = 8, 20

    def __init__(self, version, mac_key, key, iv):
        self.version, self.mac_key, self.key, self.iv, self.seq = version, mac_key, key, iv, 0
        self.fault = None  # one of CBC_FAULTS for the next record sealed

    def mac(self, kind, version, plain):
        head = struct.pack(">QBHH", self.seq, kind, version, len(plain))
        self.seq += 1
        return hmac.new(self.mac_key, head + plain, hashlib.sha1).digest()

    def seal(self, kind, plain):
        mac = bytearray(self.mac(kind, self.version, plain))
        size = (-(len(plain) + self.MAC + 1)) % self.BLOCK
        if self.fault == "bad_padding":
            size += self.BLOCK  # a padding byte other than the length byte to spoil
        pad = bytearray([size] * (size + 1))
        if self.fault:
            (mac if self.fault == "bad_mac" else pad)[0] ^= 1
            self.fault = None
        iv = self.iv if self.version == TLS10 else os.urandom(self.BLOCK)
        sealed = self.crypt(iv, plain + mac + pad, encrypt=True)
        if self.version == TLS10:
            self.iv = sealed[-self.BLOCK:]
            return sealed
        return iv + sealed

    def open(self, kind, version, payload):
        iv = self.iv
        if self.version != TLS10:
            iv, payload = payload[:self.BLOCK], payload[self.BLOCK:]
        if len(payload) % self.BLOCK or len(payload) < self.MAC + 1:
            raise Ended("protected record of %d bytes" % len(payload))
        plain = self.crypt(iv, payload, encrypt=False)
        self.iv = payload[-self.BLOCK:]
        size = plain[-1]
        text_end = len(plain) - size - 1 - self.MAC
        if text_end < 0 or plain[-size - 1:] != bytes([size] * (size + 1)):
            raise InvalidTag()
        text, mac = plain[:text_end], plain[text_end:-size - 1]
        if not hmac.compare_digest(mac, self.mac(kind, version, text)):
            raise InvalidTag()
        return text

    def crypt(self, iv, data, encrypt):
        cipher = Cipher(TripleDES(self.key), modes.CBC(iv))
        work = cipher.encryptor() if encrypt else cipher.decryptor()
        return work.update(bytes(data)) + work.finalize()


class Script:
    """How the connections after it are served: the fault, the one suite and
    version spoken, and the log their events go to (standard output without
    one), the connections numbered from 1."""

    def __init__(self, fault="none", suite=ECDHE_RSA_AES128_GCM, version=TLS12, log=None):
        self.fault, self.suite, self.version = fault, suite, version
        self.out = open(log, "w", encoding="utf-8") if log else sys.stdout
        self.connections = 0

    @classmethod
    def parse(cls, line):
        """The script of a control line; ValueError tells why it is refused."""
        words = line.rstrip("\r\n").split(" ", 3)
        if len(words) != 4:
            raise ValueError("a script is FAULT SUITE VERSION LOG")
        fault, suite, version, log = words
        for word, known in ((fault, FAULTS), (suite, SUITES), (version, VERSIONS)):
            if word not in known:
                raise ValueError("unknown: " + word)
        suite, version = int(suite, 16), int(version, 16)
        if suite == ECDHE_RSA_AES128_GCM and version != TLS12:
            raise ValueError("AES-GCM needs TLS 1.2")
        if fault in CBC_FAULTS and suite == ECDHE_RSA_AES128_GCM:
            raise ValueError("the faults %s need a CBC suite" % ", ".join(CBC_FAULTS))
        if fault in ECDHE_FAULTS and suite == RSA_3DES:
            raise ValueError("the faults %s need an ECDHE suite" % ", ".join(ECDHE_FAULTS))
        return cls(fault, suite, version, log)

    def write(self, connection, event, **fields):
        self.out.write(json.dumps(dict(connection=connection, event=event, **fields)) + "\n")
        self.out.flush()


class Connection:
    def __init__(self, sock, script, chain, key):
        script.connections += 1
        self.sock, self.number, self.log = sock, script.connections, script
        self.fault, self.suite, self.version = script.fault, script.suite, script.version
        self.chain, self.key = chain, key
        self.received = b""
        self.handshake_bytes = b""
        self.transcript = b""
        self.read_cipher = self.pending_read_cipher = self.write_cipher = None
        self.spoke = False
        self.answered = False

    def note(self, event, **fields):
        self.log.write(self.number, event, **fields)

    # Records.

    def read_exactly(self, n):
        while len(self.received) < n:
            more = self.sock.recv(65536)
            if not more:
                raise Ended(None)
            self.spoke = True
            self.received += more
        data, self.received = self.received[:n], self.received[n:]
        return data

    def read_record(self):
        """The next record other than ChangeCipherSpec, unprotected; alerts are noted."""
        while True:
            kind, version, length = struct.unpack(">BHH", self.read_exactly(5))
            payload = self.read_exactly(length)
            if self.read_cipher:
                try:
                    payload = self.read_cipher.open(kind, version, payload)
                except InvalidTag:
                    raise Ended("bad record MAC from the client")
            if kind == ALERT and len(payload) == 2:
                self.note("alert", level=payload[0], description=payload[1])
            if kind != CHANGE_CIPHER_SPEC:
                return kind, version, payload
            if not self.pending_read_cipher:
                raise Ended("ChangeCipherSpec before ClientKeyExchange")
            self.read_cipher = self.pending_read_cipher

    def record(self, kind, payload):
        if self.write_cipher:
            payload = self.write_cipher.seal(kind, payload)
        return struct.pack(">BHH", kind, self.version, len(payload)) + payload

    def records(self, kind, payload):
        """payload in records of at most 2^14 bytes each."""
        size = 2 ** 14
        return b"".join(self.record(kind, payload[at:at + size]) for at in range(0, len(payload), size))

    def send(self, *pieces):
        self.sock.sendall(b"".join(pieces))

    # Handshake messages.

    def read_message(self, wanted):
        """The next handshake message's body, which must be of type `wanted`."""
        while len(self.handshake_bytes) < 4 or len(self.handshake_bytes) < 4 + self.message_length():
            kind, version, payload = self.read_record()
            if kind == ALERT:
                raise Ended(None)
            if kind != HANDSHAKE:
                raise Ended("record of type %d while waiting for handshake message %d" % (kind, wanted))
            if not self.transcript and not self.handshake_bytes:
                self.first_record_version = version
            self.handshake_bytes += payload
        size = 4 + self.message_length()
        raw, self.handshake_bytes = self.handshake_bytes[:size], self.handshake_bytes[size:]
        if raw[0] != wanted:
            raise Ended("handshake message %d while waiting for %d" % (raw[0], wanted))
        self.transcript += raw
        return raw[4:]

    def message_length(self):
        return int.from_bytes(self.handshake_bytes[1:4], "big")

    def message(self, kind, body, hashed=True):
        raw = bytes([kind]) + u24(body)
        if hashed:
            self.transcript += raw
        return self.record(HANDSHAKE, raw)

    # The conversation.

    def run(self):
        try:
            self.handshake()
            self.serve_requests()
        except Ended as why:
            if why.args[0]:
                self.note("error", text=why.args[0])
        except OSError as why:
            self.note("error", text=str(why))
        finally:
            if self.spoke:
                self.drain()
                self.note("end")

    def drain(self):
        """Reads what the client still sends (its alert, above all) until it closes."""
        try:
            while True:
                self.read_record()
        except (Ended, OSError):
            pass

    def handshake(self):
        hello = self.read_message(CLIENT_HELLO)
        self.note("client_hello", record_version="%04x" % self.first_record_version,
                  hex=self.transcript.hex())
        self.client_version, self.client_random, offered_suites, offered_alpn = parse_client_hello(hello)
        if self.suite not in offered_suites:
            raise Ended("the client did not offer suite %04x" % self.suite)
        if self.first_flight_fault():
            raise Ended(None)
        self.server_random = os.urandom(32)
        self.send(*self.server_flight(offered_alpn))
        if self.fault in ("ccs_before_keys", "oversized_record", "skip_server_key_exchange"):
            raise Ended(None)
        self.read_client_flight()
        self.send_finished()

    def first_flight_fault(self):
        """Sends what replaces the server's first flight; whether it did."""
        if self.fault == "never_finish":
            return True
        replacement = {
            "http_response": b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            "not_handshake": self.record(APPLICATION_DATA, b"GET / HTTP/1.1\r\n\r\n"),
            "fatal_alert": self.record(ALERT, bytes([2, 40])),
        }.get(self.fault)
        if replacement:
            self.send(replacement)
        return replacement is not None

    def server_flight(self, offered_alpn):
        flight = []
        if self.fault == "warning_alert":
            # unrecognized_name as a warning: servers send it before their hello.
            flight.append(self.record(ALERT, bytes([1, 112])))
        flight.append(self.message(SERVER_HELLO, self.server_hello(offered_alpn)))
        if self.fault == "ccs_before_keys":
            return flight + [self.record(CHANGE_CIPHER_SPEC, b"\x01")]
        if self.fault == "oversized_record":
            size = 2 ** 14 + 2049
            return flight + [struct.pack(">BHH", HANDSHAKE, TLS12, size) + bytes(size)]
        flight.append(self.message(CERTIFICATE, u24(b"".join(u24(c) for c in self.chain))))
        if self.suite != RSA_3DES and self.fault != "skip_server_key_exchange":
            flight.append(self.message(SERVER_KEY_EXCHANGE, self.server_key_exchange()))
        if self.fault == "request_client_cert":
            # rsa_sign and ecdsa_sign, rsa_pkcs1_sha256, no authorities.
            flight.append(self.message(CERTIFICATE_REQUEST, u8(b"\x01\x40") + u16(b"\x04\x01") + u16(b"")))
        flight.append(self.message(SERVER_HELLO_DONE, b""))
        return flight

    def server_hello(self, offered_alpn):
        version = 0x0300 if self.fault == "ssl3_version" else self.version
        extensions = struct.pack(">H", EXT_RENEGOTIATION_INFO) + u16(u8(b""))
        extensions += struct.pack(">H", EXT_POINT_FORMATS) + u16(u8(b"\x00"))
        if self.fault == "alpn_and_npn" or b"http/1.1" in offered_alpn:
            extensions += struct.pack(">H", EXT_ALPN) + u16(u16(u8(b"http/1.1")))
        if self.fault == "alpn_and_npn":
            extensions += struct.pack(">H", EXT_NPN) + u16(u8(b"http/1.1"))
        return (struct.pack(">H", version) + self.server_random + u8(b"") +
                struct.pack(">HB", self.suite, 0) + u16(extensions))

    def server_key_exchange(self):
        group = {"curve_not_offered": SECP224R1, "invalid_point": SECP256R1}.get(self.fault, X25519)
        if group == X25519:
            self.ecdhe = x25519.X25519PrivateKey.generate()
            share = self.ecdhe.public_key().public_bytes(serialization.Encoding.Raw,
                                                         serialization.PublicFormat.Raw)
        else:
            self.ecdhe = ec.generate_private_key(CURVES[group])
            share = self.ecdhe.public_key().public_bytes(serialization.Encoding.X962,
                                                         serialization.PublicFormat.UncompressedPoint)
        if self.fault == "invalid_point":
            share = flip_last_bit(share)  # y no longer fits x: off the curve
        params = struct.pack(">BH", 3, group) + u8(share)  # named_curve
        signed = self.client_random + self.server_random + params
        if self.version == TLS12:
            scheme = struct.pack(">H", RSA_PKCS1_SHA256)
            signature = self.key.sign(signed, padding.PKCS1v15(), hashes.SHA256())
        else:
            scheme, signature = b"", sign_md5_sha1(self.key, signed)
        if self.fault == "bad_ske_signature":
            signature = flip_last_bit(signature)
        return params + scheme + u16(signature)

    def read_client_flight(self):
        if self.fault == "request_client_cert":
            self.note("client_certificate", hex=self.read_message(CERTIFICATE).hex())
        exchange = Reader(self.read_message(CLIENT_KEY_EXCHANGE))
        premaster = self.premaster(exchange.block(2 if self.suite == RSA_3DES else 1))
        if not exchange.done():
            raise Ended("ClientKeyExchange longer than its block")
        self.master = prf(self.version, premaster, b"master secret", self.client_random + self.server_random, 48)
        self.pending_read_cipher, self.server_cipher = self.ciphers()
        expected = self.finished(b"client finished")
        self.note("client_finished", ok=self.read_message(FINISHED) == expected)

    def premaster(self, share):
        """From the client's ECDHE share, or its RSA-encrypted secret, which
        must begin with the version of its ClientHello (RFC 5246, 7.4.7.1)."""
        if self.suite == RSA_3DES:
            try:
                secret = self.key.decrypt(share, padding.PKCS1v15())
            except ValueError:
                raise Ended("premaster secret not decrypted")
            if len(secret) != 48 or secret[:2] != struct.pack(">H", self.client_version):
                raise Ended("premaster secret of %d bytes beginning %s" % (len(secret), secret[:2].hex()))
            return secret
        if isinstance(self.ecdhe, x25519.X25519PrivateKey):
            return self.ecdhe.exchange(x25519.X25519PublicKey.from_public_bytes(share))
        peer = ec.EllipticCurvePublicKey.from_encoded_point(self.ecdhe.curve, share)
        return self.ecdhe.exchange(ec.ECDH(), peer)

    def ciphers(self):
        """The client's and the server's record protection, from the key block."""
        seed = self.server_random + self.client_random
        if self.suite == ECDHE_RSA_AES128_GCM:
            keys = prf(self.version, self.master, b"key expansion", seed, 40)
            return Gcm(keys[0:16], keys[32:36]), Gcm(keys[16:32], keys[36:40])
        # MAC keys, cipher keys, then the IVs that only TLS 1.0 uses.
        keys = prf(self.version, self.master, b"key expansion", seed, 2 * (20 + 24 + 8))
        return (Cbc(self.version, keys[0:20], keys[40:64], keys[88:96]),
                Cbc(self.version, keys[20:40], keys[64:88], keys[96:104]))

    def finished(self, label):
        return prf(self.version, self.master, label, handshake_hash(self.version, self.transcript), 12)

    def send_finished(self):
        if self.fault == "app_data_before_finished":
            self.send(self.record(APPLICATION_DATA, response(b"/")))
            raise Ended(None)
        flight = [self.record(CHANGE_CIPHER_SPEC, b"\x01")]
        self.write_cipher = self.server_cipher
        if self.fault == "no_finished":
            self.send(*flight, self.record(APPLICATION_DATA, response(b"/")))
            raise Ended(None)
        verify = self.finished(b"server finished")
        if self.fault == "wrong_finished":
            verify = flip_last_bit(verify)
        self.send(*flight, self.message(FINISHED, verify))

    def serve_requests(self):
        pending = b""
        while True:
            kind, version, payload = self.read_record()
            if kind != APPLICATION_DATA:
                continue
            self.note("application_data", version="%04x" % version, length=len(payload))
            pending += payload
            while b"\r\n\r\n" in pending:
                head, pending = pending.split(b"\r\n\r\n", 1)
                self.note("request", text=head.decode("latin-1"))
                self.answer(head)

    def answer(self, head):
        if self.fault == "partial_record_when_idle" and self.answered:
            # The client should have closed this connection instead.
            self.sock.shutdown(socket.SHUT_WR)
            raise Ended(None)
        self.answered = True
        parts = head.split(b" ")
        answer = response(parts[1] if len(parts) > 2 else b"/")
        if self.fault == "hello_request_after_handshake":
            answer = self.message(HELLO_REQUEST, b"", hashed=False)
        else:
            if self.fault in CBC_FAULTS:
                self.write_cipher.fault = self.fault
            answer = self.records(APPLICATION_DATA, answer)
        if self.fault == "tampered_record":
            answer = flip_last_bit(answer)
        elif self.fault == "partial_record_when_idle":
            answer += self.record(APPLICATION_DATA, b"never whole")[:3]
        elif self.fault == "replayed_record":
            answer += answer
        self.send(answer)
        if self.fault in ("hello_request_after_handshake", "tampered_record", "replayed_record") + CBC_FAULTS:
            # A client that took the fault meets the end rather than waiting.
            self.sock.shutdown(socket.SHUT_WR)
            raise Ended(None)


def response(target):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(target)) + target


def parse_client_hello(body):
    """The client's version, its random, the suites it offers and the
    protocols its ALPN extension offers."""
    hello = Reader(body)
    version = hello.int(2)
    random = hello.take(32)
    hello.block(1)  # session ID
    suites = Reader(hello.block(2))
    offered_suites = [suites.int(2) for _ in range(len(suites.data) // 2)]
    hello.block(1)  # compression methods
    offered = []
    extensions = Reader(hello.block(2) if not hello.done() else b"")
    while not extensions.done():
        kind, data = extensions.int(2), Reader(extensions.block(2))
        if kind == EXT_ALPN:
            names = Reader(data.block(2))
            while not names.done():
                offered.append(names.block(1))
    return version, random, offered_suites, offered


def make_pki(directory, name="localhost"):
    os.makedirs(directory, exist_ok=True)
    now = datetime.datetime.utcnow()
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Scripted TLS Test CA")])
    ca = (certificate(ca_name, ca_name, ca_key.public_key(), now)
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(key_usage(key_cert_sign=True, crl_sign=True), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))
    leaf_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    names = [x509.DNSName(name), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
             x509.IPAddress(ipaddress.ip_address("::1"))]
    leaf = (certificate(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]), ca_name,
                        leaf_key.public_key(), now)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(key_usage(digital_signature=True, key_encipherment=True), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    files = {
        "ca.pem": ca.public_bytes(pem),
        "leaf.pem": leaf.public_bytes(pem),
        "leaf.key": leaf_key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()),
    }
    for name, data in files.items():
        with open(os.path.join(directory, name), "wb") as out:
            out.write(data)


def certificate(subject, issuer, public_key, now):
    return (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30)))


def key_usage(**wanted):
    flags = ["digital_signature", "content_commitment", "key_encipherment", "data_encipherment",
             "key_agreement", "key_cert_sign", "crl_sign", "encipher_only", "decipher_only"]
    return x509.KeyUsage(**{flag: wanted.get(flag, False) for flag in flags})


def load_chain(path):
    """The DER certificates of a PEM file, in its order."""
    with open(path, "rb") as f:
        text = f.read()
    end = b"-----END CERTIFICATE-----"
    blocks = [block + end for block in text.split(end) if b"-----BEGIN CERTIFICATE-----" in block]
    return [x509.load_pem_x509_certificate(block).public_bytes(serialization.Encoding.DER) for block in blocks]


def take_script(control, script):
    """The script that the next control connection sends, read as `script`'s
    class reads one, and answered "ok"; `script` still when that one is
    refused, answered "error: WHY"."""
    sock, _ = control.accept()
    with sock:
        sock.settimeout(60)
        try:
            script, answer = type(script).parse(sock.makefile("rb").readline().decode()), b"ok\n"
        except (ValueError, OSError) as why:
            answer = b"error: %s\n" % str(why).encode()
        with contextlib.suppress(OSError):
            sock.sendall(answer)
    return script


def serve(args):
    chain = load_chain(args.cert)
    with open(args.key, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)

    def serve_one(sock, script):
        with sock:
            sock.settimeout(60)
            Connection(sock, script, chain, key).run()

    serve_scripts(args, Script(), serve_one)


def serve_scripts(args, script, serve_connection):
    """Takes scripts on args.control_port, beginning with `script`, and hands
    each connection on args.port to serve_connection with the script then in
    force."""
    # The control port first: once the other accepts, both do.
    control = socket.create_server((args.host, args.control_port))
    listener = socket.create_server((args.host, args.port))
    while True:
        ready, _, _ = select.select([control, listener], [], [])
        if control in ready:
            script = take_script(control, script)
            continue
        sock, _ = listener.accept()
        serve_connection(sock, script)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--make-pki", metavar="DIR")
    parser.add_argument("--name", default="localhost")
    parser.add_argument("--port", type=int)
    parser.add_argument("--control-port", type=int)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    if args.make_pki:
        make_pki(args.make_pki, args.name)
    elif args.port and args.control_port and args.cert and args.key:
        serve(args)
    else:
        parser.error("serving needs --port, --control-port, --cert and --key")


if __name__ == "__main__":
    main()
