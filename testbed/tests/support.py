"""Shared pieces of the testbed's tests: a testbed instance on a loopback address of its
own, real plink sessions in both modes, and the client side of the protocol written
again here (check value, password hash, image stream), independently of the server."""

import ctypes
import ctypes.util
import hashlib
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

TESTBED = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSTANCE = os.path.join(TESTBED, "setup", "instance")
PLINK = shutil.which("plink")
SSHD = "/usr/sbin/sshd"
# A bound for a fault only (a session or a set-up that hangs), never for speed: a loaded
# machine may take seconds for what takes a tenth of one on a quiet one.
TIMEOUT = 120


def can_run_testbed():
    return os.geteuid() == 0 and PLINK is not None and os.path.exists(SSHD)


needs_testbed = unittest.skipUnless(
    can_run_testbed(), "needs root, plink (putty-tools) and sshd (openssh-server)")


# ------------------------------------------------------------ the client's side, again


def check_value(shared, a, b, c, d):
    """Check value as a client computes it, over byte strings; "@@" is the shared text."""

    def signed_sum(text):
        if text.upper() == b"@@":
            text = shared
        total = sum(struct.unpack("%db" % len(text), text))
        return struct.unpack("<i", struct.pack("<I", total & 0xFFFFFFFF))[0]

    s = [signed_sum(t) for t in (a, b, c, d)]
    order = [(0, 2, 3), (1, 3, 0), (2, 0, 1), (3, 1, 2)]
    digests = [hashlib.sha1(b"".join(struct.pack("<i", s[i]) for i in o)).digest()
               for o in order]
    final = hashlib.sha1(digests[3] + digests[0] + digests[1] + digests[2]).digest()
    words = struct.unpack("<5I", final)
    return words[0] ^ words[1] ^ words[2] ^ words[3] ^ words[4]


def des_hash(password, shared):
    """crypt(3) DES hash of the password, salt = first two characters of the shared text."""
    lib = ctypes.CDLL(ctypes.util.find_library("crypt") or "libcrypt.so.1")
    lib.crypt_r.restype = ctypes.c_char_p
    lib.crypt_r.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p]
    work = ctypes.create_string_buffer(32768)
    return lib.crypt_r(password[:8], shared[:2], work)


def stream_header(sectors):
    return (b"KeLpIx StReAm V2" + b"\x00" + struct.pack(">QQ", (sectors + 127) // 128, sectors)
            + b"VQ\x00")


def stream_block(index, data):
    """Block with 0-based index carrying data (already compressed)."""
    return struct.pack(">QI", index + 1, len(data)) + data + b"VQ\x00"


END_BLOCK = b"\x00" * 12 + b"VQ\x00"


def volume_content(sectors, seed):
    rnd = random.Random(seed)
    size = sectors * 512
    # Compressible but not trivial: runs of random bytes and zeros.
    out = bytearray()
    while len(out) < size:
        out += rnd.randbytes(rnd.randint(1, 700)) + bytes(rnd.randint(1, 900))
    return bytes(out[:size])


def image_stream(volume, sectors, indexes):
    """Stream of the given 64 KB block indexes of volume; returns (stream, expected image)."""
    expected = bytearray(sectors * 512)
    parts = [stream_header(sectors)]
    for i in indexes:
        block = volume[i * 65536:(i + 1) * 65536].ljust(65536, b"\x00")
        parts.append(stream_block(i, zlib.compress(block, 6)))
        expected[i * 65536:(i + 1) * 65536] = block[:len(expected) - i * 65536]
    parts.append(END_BLOCK)
    return b"".join(parts), bytes(expected)


# ------------------------------------------------------------ a testbed instance


def loopback_address_unlike(other):
    """A free 127.x.y.z (sshd's and the raw port unused) whose check values differ from
    those made for the address other. An address enters a check value only as the sum of
    its bytes, so two addresses picked at random give the same values about once in a
    hundred times (127.64.1.20 and 127.64.2.10 do)."""
    rnd = random.SystemRandom()
    while True:
        address = "127.%d.%d.%d" % (rnd.randint(64, 250), rnd.randint(1, 254),
                                    rnd.randint(2, 254))
        if sum(address.encode()) == sum(other.encode()):
            continue
        try:
            for port in (22, 5451):
                with socket.socket() as s:
                    s.bind((address, port))
            return address
        except OSError:
            continue


class Instance:
    """One testbed (sshd + raw server) in a temporary folder, with plink settings seeded."""

    def __init__(self, shared_text=None, address="auto"):
        self.dir = tempfile.mkdtemp(prefix="kv-testbed-")
        self.puttydir = os.path.join(self.dir, "putty")
        cmd = [INSTANCE, "start", "--dir", self.dir, "--address", address,
               "--puttydir", self.puttydir]
        if shared_text:
            cmd += ["--shared-text", shared_text]
        try:
            out = subprocess.run(cmd, check=True, capture_output=True, text=True,
                                 timeout=TIMEOUT).stdout
        except Exception:
            self.stop()
            raise
        self.info = json.loads(out)
        self.address = self.info["address"]
        self.key_file = self.info["key_file"]
        self.state = self.info["state"]
        with open(self.info["shared_text_file"], "rb") as f:
            self.shared = f.read()

    def stop(self):
        subprocess.run([INSTANCE, "stop", "--dir", self.dir], capture_output=True,
                       timeout=TIMEOUT)
        shutil.rmtree(self.dir, ignore_errors=True)

    def add_client(self, name, password, cid=None):
        cmd = [INSTANCE, "add-client", "--dir", self.dir, name]
        if cid:
            cmd += ["--cid", cid]
        subprocess.run(cmd, input=password + b"\n", check=True, capture_output=True,
                       timeout=TIMEOUT)

    def control(self, value):
        path = os.path.join(self.state, "control.json")
        with open(path + ".tmp", "w") as f:
            json.dump(value, f)
        os.replace(path + ".tmp", path)

    def check(self, a, b, c):
        return check_value(self.shared, a, b, c, self.address.encode())

    def log(self):
        try:
            with open(os.path.join(self.state, "commands.log")) as f:
                return [json.loads(l) for l in f]
        except FileNotFoundError:
            return []

    def held(self):
        """The holds the server started, oldest first."""
        try:
            with open(os.path.join(self.state, "held.log")) as f:
                return [json.loads(l) for l in f]
        except FileNotFoundError:
            return []

    def wait_held(self, count):
        """Until the server has started `count` holds; fails after two minutes."""
        deadline = time.monotonic() + 120
        while len(self.held()) < count:
            if time.monotonic() > deadline:
                raise AssertionError("the server never held: %r" % self.held())
            time.sleep(0.1)
        return self.held()[count - 1]

    def image(self, client, name):
        return os.path.join(self.state, "clients", client, "images", name)

    def upload(self, client, name):
        return os.path.join(self.state, "clients", client, "files", name)

    # -- plink

    def env(self):
        env = dict(os.environ)
        env["PUTTYDIR"] = self.puttydir
        return env

    def plink(self, command, data=b"", raw=False):
        """Runs one session like the client does; returns (exit code, output)."""
        if raw:
            args = [PLINK, "-raw", "-P", str(self.info["raw_port"]), self.address]
            data = command.encode() + b"\n" + data
        else:
            args = [PLINK, "-i", self.key_file, self.address, command]
        p = subprocess.run(args, input=data, capture_output=True, env=self.env(),
                           timeout=TIMEOUT)
        return p.returncode, p.stdout

    def ask(self, command):
        """One remote command in identity mode: its answer line."""
        code, out = self.plink(command)
        return code, out.decode("latin-1").rstrip("\r\n")


class TestbedCase(unittest.TestCase):
    """A test class with one instance for all its tests."""

    shared_text = None

    @classmethod
    def setUpClass(cls):
        cls.tb = Instance(cls.shared_text)
        cls.addClassCleanup(cls.tb.stop)

    def setUp(self):
        self.tb.control({})
