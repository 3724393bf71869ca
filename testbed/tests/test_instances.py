"""Instances side by side, the set-up of plink's settings, and the whole road of a backup."""

import os
import shutil
import subprocess
import threading
import unittest

from support import (INSTANCE, PLINK, TIMEOUT, Instance, TestbedCase, des_hash, image_stream,
                     loopback_address_unlike, needs_testbed, volume_content)

CLIENT = "pc01"
NOBODY = 65534


@needs_testbed
class TwoInstancesTest(unittest.TestCase):
    def setUp(self):
        self.a = Instance()
        self.addCleanup(self.a.stop)
        # Chosen so that a check value made for one instance's address cannot pass at the
        # other's by chance.
        self.b = Instance(address=loopback_address_unlike(self.a.address))
        self.addCleanup(self.b.stop)
        for tb, cid in ((self.a, "5550000001"), (self.b, "5550000002")):
            tb.add_client(CLIENT, b"pw", cid=cid)
            tb.cid = cid

    def stream_command(self, tb, image):
        check = tb.check(CLIENT.encode(), image.encode(), tb.cid.encode())
        return "qmeupd %s %s %s %d" % (CLIENT, image, tb.cid, check)

    def test_two_instances_stream_at_once_each_into_its_own_state(self):
        self.assertNotEqual(self.a.address, self.b.address)
        volumes = {id(self.a): volume_content(2048, seed=10),
                   id(self.b): volume_content(2048, seed=11)}
        results = {}

        def send(tb, raw):
            stream, expected = image_stream(volumes[id(tb)], 2048, range(0, 16, 2))
            code, _ = tb.plink(self.stream_command(tb, "d0000-p0001.bkp"), stream, raw=raw)
            results[(id(tb), raw)] = (code, expected)

        threads = [threading.Thread(target=send, args=(tb, raw))
                   for tb in (self.a, self.b) for raw in (False, True)]
        # Both modes write the same image name: run the modes one after the other, the
        # instances at once.
        for first, second in ((threads[0], threads[2]), (threads[1], threads[3])):
            first.start()
            second.start()
            first.join()
            second.join()
        for tb in (self.a, self.b):
            for raw in (False, True):
                code, expected = results[(id(tb), raw)]
                self.assertEqual(code, 0)
            with open(tb.image(CLIENT, "d0000-p0001.bkp"), "rb") as f:
                self.assertEqual(f.read(), expected)

    def test_a_command_for_one_instance_fails_the_others_check(self):
        # Each instance has a shared text of its own and knows only its own address.
        command = self.stream_command(self.a, "x.bkp").replace(self.a.cid, self.b.cid)
        check = self.a.check(CLIENT.encode(), b"bsion", self.b.cid.encode())
        self.assertEqual(self.b.ask("live bsion %s %s %d" % (CLIENT, self.b.cid, check)),
                         (0, "FAIL check"))
        self.assertNotEqual(self.b.plink(command)[0], 0)


@needs_testbed
class SetupTest(TestbedCase):
    shared_text = "Kv7Rq2Lx9Pz4Tw8M"

    def test_seeded_settings_let_plink_connect_without_a_question(self):
        p = subprocess.run([PLINK, "-batch", "-i", self.tb.key_file, self.tb.address, "apiver"],
                           capture_output=True, env=self.tb.env(), timeout=TIMEOUT)
        self.assertEqual((p.returncode, p.stdout), (0, b"1.0\n"), p.stderr)
        other = os.path.join(self.tb.dir, "other-putty")
        p = subprocess.run([PLINK, "-batch", "-i", self.tb.key_file, self.tb.address, "apiver"],
                           capture_output=True, env=dict(self.tb.env(), PUTTYDIR=other),
                           timeout=TIMEOUT)
        self.assertNotEqual(p.returncode, 0)

    def test_another_account_can_run_plink_with_its_own_seeded_folder(self):
        # As the agent's user would: its own PUTTYDIR, seeded by root, and its own key copy.
        home = os.path.join(self.tb.dir, "nobody")
        os.mkdir(home)
        shutil.copy(self.tb.key_file, os.path.join(home, "identity.ppk"))
        for path in (home, os.path.join(home, "identity.ppk")):
            os.chown(path, NOBODY, NOBODY)
        os.chmod(self.tb.dir, 0o711)
        puttydir = os.path.join(home, "putty")
        os.mkdir(puttydir)
        os.chown(puttydir, NOBODY, NOBODY)
        subprocess.run([INSTANCE, "seed", "--dir", self.tb.dir, "--puttydir", puttydir],
                       check=True, timeout=TIMEOUT)
        p = subprocess.run([PLINK, "-batch", "-i", os.path.join(home, "identity.ppk"),
                            self.tb.address, "apiver"],
                           capture_output=True, env=dict(self.tb.env(), PUTTYDIR=puttydir),
                           timeout=TIMEOUT, user=NOBODY, group=NOBODY, extra_groups=[],
                           cwd=home)
        self.assertEqual((p.returncode, p.stdout), (0, b"1.0\n"), p.stderr)

    def test_files_for_the_machine_settings(self):
        self.assertEqual(self.tb.shared, self.shared_text.encode())
        with open(self.tb.key_file) as f:
            self.assertTrue(f.readline().startswith("PuTTY-User-Key-File-"))
        for path in (self.tb.key_file, self.tb.info["shared_text_file"]):
            self.assertEqual(os.stat(path).st_mode & 0o077, 0, path)

    def test_the_account_table_holds_no_password(self):
        self.tb.add_client("pc05", b"plain-password-here")
        with open(os.path.join(self.tb.state, "accounts.json"), "rb") as f:
            table = f.read()
        self.assertNotIn(b"plain-password-here", table)
        self.assertIn(des_hash(b"plain-password-here", self.tb.shared), table)


@needs_testbed
class BackupRoadTest(TestbedCase):
    """The commands of a protection backup and one sync, in the order the service sends."""

    def test_protection_backup_and_sync(self):
        self.tb.add_client(CLIENT, b"agent-pw")
        hashed = des_hash(b"agent-pw", self.tb.shared).decode()
        code, answer = self.tb.ask("cltauth %s %s 0 %d" % (
            CLIENT, hashed, self.tb.check(CLIENT.encode(), b"@@", b"@@")))
        self.assertEqual(code, 0)
        cid = answer[len("PWDOK "):]

        def command(word, *fields):
            check = self.tb.check(CLIENT.encode(), fields[0].encode(), cid.encode())
            if word == "live":
                return "live %s %s %s %d" % (fields[0], CLIENT, cid, check)
            return "%s %s %s %s %d" % (word, CLIENT, fields[0], cid, check)

        toc = b"name:d0000-mbrec.img\nsig:1234\nlba:0\nnsect:1\nlgc:NIL\nfs:NIL\n\n"
        mbr = os.urandom(32256)
        volume = volume_content(3000, seed=20)
        full, image = image_stream(volume, 3000, [0, 1, 2, 5, 9, 23])
        changed = volume_content(3000, seed=21)
        sync, _ = image_stream(changed, 3000, [1, 9])
        expected = bytearray(image)
        for b in (1, 9):
            expected[b * 65536:(b + 1) * 65536] = changed[b * 65536:(b + 1) * 65536]

        road = [
            (self.tb.ask, "feat", "V3BASE"),
            (self.tb.ask, command("live", "bsist"), "CLTOK"),
            ("upload", command("mkimg", "toc.toc"), toc),
            (self.tb.ask, command("live", "bsiin"), "CLTOK"),
            ("upload", command("mkimg", "d0000-mbrec.img"), mbr),
            ("upload", command("qmeupd", "d0000-p0001.bkp"), full),
            (self.tb.ask, command("live", "bsien"), "CLTOK"),
            (self.tb.ask, command("live", "check"), "CLTOK"),
            (self.tb.ask, command("live", "cibst"), "CLTOK"),
            ("upload", command("qmeupdc", "d0000-p0001.bkp"), sync),
            ("upload", command("mkimg", "prepost.flag"), b""),
            (self.tb.ask, command("live", "cibensnap"), "CLTOK"),
            (self.tb.ask, command("live", "cibfl"), "CLTOK"),
        ]
        for how, line, arg in road:
            with self.subTest(line.split(" ")[:2]):
                if how == "upload":
                    self.assertEqual(self.tb.plink(line, arg, raw=True)[0], 0)
                else:
                    self.assertEqual(how(line), (0, arg))
        with open(self.tb.upload(CLIENT, "toc.toc"), "rb") as f:
            self.assertEqual(f.read(), toc)
        with open(self.tb.upload(CLIENT, "d0000-mbrec.img"), "rb") as f:
            self.assertEqual(f.read(), mbr)
        with open(self.tb.image(CLIENT, "d0000-p0001.bkp"), "rb") as f:
            self.assertEqual(f.read(), bytes(expected))
        self.assertEqual([r["command"].split(" ")[0] for r in self.tb.log()][-len(road):],
                         [line.split(" ")[0] for _, line, _ in road])


if __name__ == "__main__":
    unittest.main()
