#!/usr/bin/python3
"""Builds GM/T 0010 SM2 messages independently of the library: the
structures with asn1crypto, the SM2 signatures (SM3, identity
1234567812345678), the SM2 encryption of the content key and SM4-CBC with
the openssl command.

  gm_messages.py signed --key KEY.pem --cert CERT.der --data FILE --out P7
                 [--attached] [--attrs] [--no-certs] [--tamper WHAT]
  gm_messages.py enveloped --cert RECIPIENT.der --data FILE --out P7
                 [--content-out FILE] [--tamper WHAT]
  gm_messages.py extract --in P7 --sig FILE --tbs FILE [--data FILE]
  gm_messages.py open --in P7 --key KEY.pem --out FILE

extract writes the signature of an SM2 signed message (DER) and the bytes
it covers: the authenticated attributes as SET OF, else the content
(carried, or --data). open decrypts an SM2 enveloped message with the
recipient's key: the content key with SM2, the content with SM4-CBC.

--tamper changes one byte after signing or encrypting: for signed data
"content" (attached only), "signature" or "attribute" (the signing time);
for enveloped data "content" (the last byte of the encrypted content) or
"key" (a byte of the SM2 hash of the wrapped key). --content-out leaves the
encrypted content out of the message and writes it to FILE.
"""
import argparse
import datetime
import os
import subprocess
import sys
import tempfile

from asn1crypto import core, x509

OID_SIGNED = "1.2.156.10197.6.1.4.2.2"
OID_ENVELOPED = "1.2.156.10197.6.1.4.2.3"
OID_DATA = "1.2.156.10197.6.1.4.2.1"
OID_SM3 = "1.2.156.10197.1.401"
OID_SM2_SM3 = "1.2.156.10197.1.501"
OID_SM2_ENC = "1.2.156.10197.1.301.3"
OID_SM4_CBC = "1.2.156.10197.1.104.2"
OID_CONTENT_TYPE = "1.2.840.113549.1.9.3"
OID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
OID_SIGNING_TIME = "1.2.840.113549.1.9.5"
SM2_ID = "1234567812345678"


class AlgId(core.Sequence):
    _fields = [("algorithm", core.ObjectIdentifier), ("parameters", core.Any, {"optional": True})]


class SetOfAlgId(core.SetOf):
    _child_spec = AlgId


class SetOfAny(core.SetOf):
    _child_spec = core.Any


class IssuerAndSerial(core.Sequence):
    _fields = [("issuer", core.Any), ("serial", core.Integer)]


class Attribute(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("values", SetOfAny)]


class Attributes(core.SetOf):
    _child_spec = Attribute


class SignerInfo(core.Sequence):
    _fields = [
        ("version", core.Integer),
        ("sid", IssuerAndSerial),
        ("digest_alg", AlgId),
        ("auth_attrs", Attributes, {"implicit": 0, "optional": True}),
        ("sig_alg", AlgId),
        ("signature", core.OctetString),
    ]


class SetOfSignerInfo(core.SetOf):
    _child_spec = SignerInfo


class EncapContent(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("content", core.OctetString, {"explicit": 0, "optional": True})]


class SignedData(core.Sequence):
    _fields = [
        ("version", core.Integer),
        ("digest_algs", SetOfAlgId),
        ("encap", EncapContent),
        ("certs", SetOfAny, {"implicit": 0, "optional": True}),
        ("signer_infos", SetOfSignerInfo),
    ]


class RecipientInfo(core.Sequence):
    _fields = [
        ("version", core.Integer),
        ("rid", IssuerAndSerial),
        ("key_enc_alg", AlgId),
        ("encrypted_key", core.OctetString),
    ]


class SetOfRecipientInfo(core.SetOf):
    _child_spec = RecipientInfo


class EncryptedContentInfo(core.Sequence):
    _fields = [
        ("type", core.ObjectIdentifier),
        ("alg", AlgId),
        ("content", core.OctetString, {"implicit": 0, "optional": True}),
    ]


class EnvelopedData(core.Sequence):
    _fields = [("version", core.Integer), ("recipients", SetOfRecipientInfo), ("eci", EncryptedContentInfo)]


class SM2Cipher(core.Sequence):
    _fields = [("x", core.Integer), ("y", core.Integer), ("hash", core.OctetString), ("cipher", core.OctetString)]


def der_length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def content_info(oid, inner):
    """ContentInfo { contentType, [0] EXPLICIT content }."""
    body = core.ObjectIdentifier(oid).dump() + b"\xa0" + der_length(len(inner)) + inner
    return b"\x30" + der_length(len(body)) + body


NULL = core.Null().dump()


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, stdout=subprocess.PIPE, check=True).stdout


def sm3(data):
    return openssl("dgst", "-sm3", "-binary", data=data)


def sm2_sign(key, data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        return openssl("pkeyutl", "-sign", "-inkey", key, "-rawin", "-digest", "sm3", "-pkeyopt",
                       "distid:" + SM2_ID, "-in", f.name)


def sm2_encrypt(cert_der, data):
    with tempfile.TemporaryDirectory() as d:
        pem = os.path.join(d, "pub.pem")
        pub = openssl("x509", "-inform", "DER", "-pubkey", "-noout", data=cert_der)
        open(pem, "wb").write(pub)
        return openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", pem, data=data)


def sm4_cbc(key, iv, data):
    return openssl("enc", "-sm4-cbc", "-K", key.hex(), "-iv", iv.hex(), data=data)


def issuer_and_serial(cert_der):
    cert = x509.Certificate.load(cert_der)
    tbs = cert["tbs_certificate"]
    return IssuerAndSerial({"issuer": core.Any.load(tbs["issuer"].dump()), "serial": tbs["serial_number"].native})


def read_header(b, pos):
    """(tag, header length, contents length) of the element at pos."""
    n = b[pos + 1]
    if n < 0x80:
        return b[pos], 2, n
    k = n & 0x7F
    return b[pos], 2 + k, int.from_bytes(b[pos + 2:pos + 2 + k], "big")


def content_info_inner(msg):
    """The content type and the inner element of a ContentInfo."""
    _, hl, _ = read_header(msg, 0)
    _, ohl, ol = read_header(msg, hl)
    oid = core.ObjectIdentifier.load(msg[hl:hl + ohl + ol]).dotted
    pos = hl + ohl + ol
    tag, ehl, el = read_header(msg, pos)
    assert tag == 0xA0, "ContentInfo without [0]"
    return oid, msg[pos + ehl:pos + ehl + el]


def flip(buf, offset):
    out = bytearray(buf)
    out[offset] ^= 0x01
    return bytes(out)


def signed(args):
    data = open(args.data, "rb").read()
    cert_der = open(args.cert, "rb").read()
    sm3_alg = AlgId({"algorithm": OID_SM3, "parameters": core.Any.load(NULL)})
    signer = {
        "version": 1,
        "sid": issuer_and_serial(cert_der),
        "digest_alg": sm3_alg,
        "sig_alg": AlgId({"algorithm": OID_SM2_SM3, "parameters": core.Any.load(NULL)}),
    }
    if args.attrs:
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        attrs = Attributes([
            {"type": OID_CONTENT_TYPE, "values": [core.Any.load(core.ObjectIdentifier(OID_DATA).dump())]},
            {"type": OID_SIGNING_TIME, "values": [core.Any.load(core.UTCTime(now).dump())]},
            {"type": OID_MESSAGE_DIGEST, "values": [core.Any.load(core.OctetString(sm3(data)).dump())]},
        ])
        signed_bytes = attrs.dump()
        signer["auth_attrs"] = Attributes.load(signed_bytes)
    else:
        signed_bytes = data
    signer["signature"] = sm2_sign(args.key, signed_bytes)
    info = SignerInfo(signer)
    if args.attrs:
        # The signature covers the attributes with the SET OF tag in place
        # of the [0] of the message.
        element = info["auth_attrs"].dump(force=True)
        assert element[0] == 0xA0 and b"\x31" + element[1:] == signed_bytes
    encap = {"type": OID_DATA}
    if args.attached:
        encap["content"] = data
    sd = {
        "version": 1,
        "digest_algs": [sm3_alg],
        "encap": EncapContent(encap),
        "signer_infos": [info],
    }
    if not args.no_certs:
        sd["certs"] = [core.Any.load(cert_der)]
    msg = content_info(OID_SIGNED, SignedData(sd).dump())
    if args.tamper == "content":
        if not args.attached:
            sys.exit("--tamper content needs --attached")
        msg = flip(msg, msg.index(data) + len(data) // 2)
    elif args.tamper == "signature":
        sig = bytes(signer["signature"])
        # The last byte of s: the DER of the signature stays well formed.
        msg = flip(msg, msg.index(sig) + len(sig) - 1)
    elif args.tamper == "attribute":
        if not args.attrs:
            sys.exit("--tamper attribute needs --attrs")
        t = core.UTCTime(now).dump()
        # The seconds' last digit of the signing time (the signer info comes
        # after the certificates, whose times may be the same).
        msg = flip(msg, msg.rindex(t) + len(t) - 2)
    elif args.tamper:
        sys.exit("unknown --tamper for signed data: " + args.tamper)
    open(args.out, "wb").write(msg)


def enveloped(args):
    data = open(args.data, "rb").read()
    cert_der = open(args.cert, "rb").read()
    key, iv = os.urandom(16), os.urandom(16)
    wrapped = sm2_encrypt(cert_der, key)
    encrypted = sm4_cbc(key, iv, data)
    eci = {
        "type": OID_DATA,
        "alg": AlgId({"algorithm": OID_SM4_CBC, "parameters": core.Any.load(core.OctetString(iv).dump())}),
    }
    if not args.content_out:
        eci["content"] = encrypted
    ed = EnvelopedData({
        "version": 0,
        "recipients": [{
            "version": 0,
            "rid": issuer_and_serial(cert_der),
            "key_enc_alg": AlgId({"algorithm": OID_SM2_ENC, "parameters": core.Any.load(NULL)}),
            "encrypted_key": wrapped,
        }],
        "eci": EncryptedContentInfo(eci),
    })
    msg = content_info(OID_ENVELOPED, ed.dump())
    if args.tamper == "content":
        if args.content_out:
            encrypted = flip(encrypted, len(encrypted) - 1)
        else:
            msg = flip(msg, msg.index(encrypted) + len(encrypted) - 1)
    elif args.tamper == "key":
        # SM2Cipher: SEQUENCE { x, y, OCTET STRING hash (32), OCTET STRING c }.
        hash_at = wrapped.index(SM2Cipher.load(wrapped)["hash"].native)
        msg = flip(msg, msg.index(wrapped) + hash_at + 5)
    elif args.tamper:
        sys.exit("unknown --tamper for enveloped data: " + args.tamper)
    if args.content_out:
        open(args.content_out, "wb").write(encrypted)
    open(args.out, "wb").write(msg)


def extract(args):
    oid, inner = content_info_inner(open(args.input, "rb").read())
    assert oid == OID_SIGNED, "not SM2 signed data: " + oid
    sd = SignedData.load(inner)
    si = sd["signer_infos"][0]
    if si["auth_attrs"].native is not None:
        raw = si["auth_attrs"].dump()
        tbs = b"\x31" + raw[1:]
    elif sd["encap"]["content"].native is not None:
        tbs = sd["encap"]["content"].native
    else:
        tbs = open(args.data, "rb").read()
    open(args.sig, "wb").write(si["signature"].native)
    open(args.tbs, "wb").write(tbs)


def open_enveloped(args):
    oid, inner = content_info_inner(open(args.input, "rb").read())
    assert oid == OID_ENVELOPED, "not SM2 enveloped data: " + oid
    ed = EnvelopedData.load(inner)
    with tempfile.NamedTemporaryFile() as f:
        f.write(ed["recipients"][0]["encrypted_key"].native)
        f.flush()
        key = openssl("pkeyutl", "-decrypt", "-inkey", args.key, "-in", f.name)
    iv = ed["eci"]["alg"]["parameters"].parsed.native
    data = openssl("enc", "-d", "-sm4-cbc", "-K", key.hex(), "-iv", iv.hex(),
                   data=ed["eci"]["content"].native)
    open(args.out, "wb").write(data)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="kind", required=True)
    s = sub.add_parser("signed")
    s.add_argument("--key", required=True)
    s.add_argument("--cert", required=True)
    s.add_argument("--data", required=True)
    s.add_argument("--out", required=True)
    s.add_argument("--attached", action="store_true")
    s.add_argument("--attrs", action="store_true")
    s.add_argument("--no-certs", action="store_true")
    s.add_argument("--tamper")
    e = sub.add_parser("enveloped")
    e.add_argument("--cert", required=True)
    e.add_argument("--data", required=True)
    e.add_argument("--out", required=True)
    e.add_argument("--content-out")
    e.add_argument("--tamper")
    x = sub.add_parser("extract")
    x.add_argument("--in", dest="input", required=True)
    x.add_argument("--sig", required=True)
    x.add_argument("--tbs", required=True)
    x.add_argument("--data")
    o = sub.add_parser("open")
    o.add_argument("--in", dest="input", required=True)
    o.add_argument("--key", required=True)
    o.add_argument("--out", required=True)
    args = p.parse_args()
    {"signed": signed, "enveloped": enveloped, "extract": extract, "open": open_enveloped}[args.kind](args)


if __name__ == "__main__":
    main()
