#!/usr/bin/env python3
"""Makes really signed, tagged images for the installer's tag reader to read.

    make_tag_fixtures.py --image IMAGE OUTDIR

Signs IMAGE with a throw-away key and self-signed certificate (openssl), then
stamps tags with tools/installer-tag, writing into OUTDIR:
    signed-notag.exe   signed, no tag block
    signed-tag.exe     tag "brand=QRST&x=1"
    signed-esc.exe     tag "{ESC}a%20b" (two arguments, "a" and "b", on purpose)
    signer.pem         the certificate, for "osslsigncode verify -CAfile"

The signing helpers are shared with release_tool_tests.py.
"""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, os.pardir, "tools", "installer-tag")

# (tag, options): the escaped tag unescapes into two arguments, which is what the
# installer's tests of the unescape expect, so it is stamped as several on purpose.
FIXTURE_TAGS = {
    "signed-tag.exe": ("brand=QRST&x=1", []),
    "signed-esc.exe": ("{ESC}a%20b", ["--several-arguments"]),
}


def run(*command, check=True):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s%s" % (
            " ".join(command), result.returncode, result.stdout.decode(errors="replace"),
            result.stderr.decode(errors="replace")))
    return result


def make_signer(folder):
    """A fresh key and self-signed code-signing certificate; returns (key, cert)."""
    key = os.path.join(folder, "signer.key")
    cert = os.path.join(folder, "signer.pem")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
        cert, "-days", "2", "-subj", "/CN=Tarvik tag test signer",
        "-addext", "extendedKeyUsage=codeSigning")
    return key, cert


def sign(image, out, key, cert):
    if os.path.exists(out):
        os.unlink(out)
    run("osslsigncode", "sign", "-certs", cert, "-key", key, "-in", image, "-out", out)


def verify(image, cert):
    """osslsigncode's verdict: the completed process, status 0 when it holds."""
    return run("osslsigncode", "verify", "-in", image, "-CAfile", cert, check=False)


def stamp(image, tag, out=None, encoding=None, options=()):
    command = [sys.executable, TOOL, "stamp", "--tag", tag, image] + list(options)
    if out is not None:
        command += ["--out", out]
    if encoding is not None:
        command += ["--encoding", encoding]
    return run(*command, check=False)


def make_fixtures(image, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        key, cert = make_signer(scratch)
        signed = os.path.join(out_dir, "signed-notag.exe")
        sign(image, signed, key, cert)
        for name, (tag, options) in FIXTURE_TAGS.items():
            result = stamp(signed, tag, out=os.path.join(out_dir, name), options=options)
            if result.returncode != 0:
                raise RuntimeError("stamping %s failed: %s" % (name, result.stderr.decode()))
        with open(cert, "rb") as source, open(os.path.join(out_dir, "signer.pem"), "wb") as copy:
            copy.write(source.read())


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", required=True, help="a built 32-bit image to sign")
    parser.add_argument("out_dir", help="folder for the fixture files")
    args = parser.parse_args()
    make_fixtures(args.image, args.out_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
