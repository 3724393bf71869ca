"""Uploads and image streams through real plink, in identity mode and in raw mode."""

import os
import subprocess
import time
import unittest
import zlib

from support import (END_BLOCK, PLINK, TIMEOUT, TestbedCase, image_stream, needs_testbed,
                     stream_block, stream_header, volume_content)

CLIENT = "pc01"
CID = "5550007777"
MODES = (("identity", False), ("raw", True))


@needs_testbed
class TransferCase(TestbedCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tb.add_client(CLIENT, b"pw", cid=CID)

    def command(self, word, name, client=CLIENT, cid=CID):
        check = self.tb.check(client.encode(), name.encode(), cid.encode())
        return "%s %s %s %s %d" % (word, client, name, cid, check)

    def live(self, sub):
        check = self.tb.check(CLIENT.encode(), sub.encode(), CID.encode())
        return self.tb.ask("live %s %s %s %d" % (sub, CLIENT, CID, check))

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def image_files(self, image):
        """The files the server keeps of an image: the image, its unfinished ones."""
        folder = os.path.dirname(self.tb.image(CLIENT, image))
        if not os.path.isdir(folder):
            return []
        return sorted(f for f in os.listdir(folder) if f.startswith(image))

    def start(self, command, data):
        """One session in identity mode, its data written whole and its input left open;
        the caller ends it."""
        child = subprocess.Popen([PLINK, "-i", self.tb.key_file, self.tb.address, command],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=self.tb.env())
        child.stdin.write(data)
        child.stdin.flush()
        return child

    def end_while_held(self, child, held_before, place):
        """The session's client, once the server holds it at `place` (its hold after
        `held_before` others), ended as a client ends one whose server does not finish;
        the server's record of the session."""
        held = self.tb.wait_held(held_before + 1)
        try:
            self.assertEqual(held["at"], place)
            self.assertIsNone(child.poll(), "the client ended before the server")
        finally:
            child.kill()
            child.communicate(timeout=TIMEOUT)
        deadline = time.monotonic() + TIMEOUT
        while not any(r["command"] == held["command"] for r in self.tb.log()):
            self.assertLess(time.monotonic(), deadline, "the held session was never logged")
            time.sleep(0.1)
        return [r for r in self.tb.log() if r["command"] == held["command"]][-1]


class UploadTest(TransferCase):
    def test_an_upload_arrives_byte_for_byte(self):
        data = os.urandom(150000)
        for mode, raw in MODES:
            with self.subTest(mode):
                name = "toc-%s.toc" % mode
                code, out = self.tb.plink(self.command("mkimg", name), data, raw=raw)
                self.assertEqual((code, out), (0, b"OK 150000\n"))
                self.assertEqual(self.read(self.tb.upload(CLIENT, name)), data)

    def test_an_empty_upload_leaves_an_empty_file(self):
        code, _ = self.tb.plink(self.command("mkimg", "prepost.flag"), b"")
        self.assertEqual(code, 0)
        self.assertEqual(self.read(self.tb.upload(CLIENT, "prepost.flag")), b"")

    def test_a_refused_upload_ends_the_session_with_a_failure(self):
        cases = [
            ("wrong check value", self.command("mkimg", "toc.toc").rsplit(" ", 1)[0] + " 1",
             "FAIL check"),
            ("wrong client id", self.command("mkimg", "toc.toc", cid="5550000000"), "NOCID"),
            ("unknown client", self.command("mkimg", "toc.toc", client="pc77"), "NOCLIENT"),
            ("name with a path", self.command("mkimg", "..toc"), "FAIL name"),
        ]
        for name, command, answer in cases:
            for mode, raw in MODES:
                with self.subTest(name, mode=mode):
                    code, out = self.tb.plink(command, b"x" * 1000, raw=raw)
                    if not raw:  # the raw port cannot carry an exit code
                        self.assertNotEqual(code, 0)
                    self.assertEqual(out, answer.encode() + b"\n")
        self.assertFalse(os.path.exists(self.tb.upload(CLIENT, "toc.toc")))

    def test_a_failing_server_reads_nothing_and_ends_with_its_status(self):
        self.tb.control({"fail": {"mkimg": 2}})
        code, out = self.tb.plink(self.command("mkimg", "failed.toc"), os.urandom(200000))
        self.assertEqual((code, out), (2, b"FAIL\n"))
        self.assertFalse(os.path.exists(self.tb.upload(CLIENT, "failed.toc")))

    def test_a_refusal_at_the_end_reads_the_whole_upload_and_keeps_nothing(self):
        self.tb.control({"fail": {"mkimg": {"status": 0, "text": "FAIL nospace",
                                            "at_end": True}}})
        for mode, raw in MODES:
            with self.subTest(mode):
                code, out = self.tb.plink(self.command("mkimg", "late.toc"), os.urandom(150000),
                                          raw=raw)
                self.assertEqual((code, out), (0, b"FAIL nospace\n"))
                last = self.tb.log()[-1]
                self.assertEqual((last["bytes"], last["outcome"]), (150000, "refused at end"))
                self.assertFalse(os.path.exists(self.tb.upload(CLIENT, "late.toc")))

    def test_a_refused_upload_leaves_the_file_of_that_name_as_it_was(self):
        earlier = os.urandom(5000)
        cases = [("at the end", {"status": 0, "text": "FAIL nospace", "at_end": True}),
                 ("at once", {"status": 0, "text": "FAIL nospace"})]
        for (name, rule), (mode, raw) in ((c, m) for c in cases for m in MODES):
            with self.subTest(name, mode=mode):
                self.tb.control({})
                self.assertEqual(self.tb.plink(self.command("mkimg", "kept.toc"), earlier,
                                               raw=raw), (0, b"OK 5000\n"))
                self.tb.control({"fail": {"mkimg": rule}})
                code, out = self.tb.plink(self.command("mkimg", "kept.toc"), os.urandom(150000),
                                          raw=raw)
                self.assertEqual(out, b"FAIL nospace\n")
                folder = os.path.dirname(self.tb.upload(CLIENT, "kept.toc"))
                self.assertEqual([f for f in os.listdir(folder) if f.startswith("kept.toc")],
                                 ["kept.toc"])
                self.assertEqual(self.read(self.tb.upload(CLIENT, "kept.toc")), earlier)

    def test_a_dropped_upload_keeps_nothing(self):
        self.tb.control({"drop": {"mkimg": {"after_bytes": 65536}}})
        code, _ = self.tb.plink(self.command("mkimg", "cut.toc"), os.urandom(300000))
        self.assertNotEqual(code, 0)
        self.assertFalse(os.path.exists(self.tb.upload(CLIENT, "cut.toc")))
        self.assertEqual(self.tb.log()[-1]["status"], "dropped")

    def test_an_upload_held_until_its_client_ends_keeps_nothing(self):
        self.tb.control({"hold": {"mkimg": {"after_bytes": 0, "until_client_ends": True}}})
        held = len(self.tb.held())
        child = self.start(self.command("mkimg", "held.toc"), os.urandom(5000))
        record = self.end_while_held(child, held, "after_bytes 0")
        self.assertEqual((record["status"], record["held"]), ("client ended", "after_bytes 0"))
        folder = os.path.dirname(self.tb.upload(CLIENT, "held.toc"))
        self.assertEqual([f for f in os.listdir(folder) if f.startswith("held.toc")], [])

    def test_an_upload_held_after_some_bytes_goes_on_whole_when_released(self):
        data = os.urandom(150000)
        self.tb.control({"hold": {"mkimg": {"after_bytes": 70000}}})
        held = len(self.tb.held())
        child = self.start(self.command("mkimg", "later.toc"), data)
        try:
            child.stdin.close()
            child.stdin = None
            self.assertEqual(self.tb.wait_held(held + 1)["at"], "after_bytes 70000")
            self.assertIsNone(child.poll())
            self.tb.control({})
            out, err = child.communicate(timeout=TIMEOUT)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        self.assertEqual((child.returncode, out), (0, b"OK 150000\n"), err)
        self.assertEqual(self.read(self.tb.upload(CLIENT, "later.toc")), data)
        self.assertEqual(self.tb.log()[-1]["held"], "after_bytes 70000")

    def test_download_returns_the_upload(self):
        data = os.urandom(70000)
        self.tb.plink(self.command("mkimg", "down.bin"), data)
        self.assertEqual(self.tb.plink(self.command("rdimg", "down.bin")), (0, data))


class StreamTest(TransferCase):
    SECTORS = 1000  # 8 blocks, the last one partial

    def test_a_stream_with_gaps_rebuilds_the_image_in_both_modes(self):
        volume = volume_content(self.SECTORS, seed=1)
        for mode, raw in MODES:
            with self.subTest(mode):
                image = "d0000-p0001-%s.bkp" % mode
                stream, expected = image_stream(volume, self.SECTORS, [0, 1, 3, 6, 7])
                code, out = self.tb.plink(self.command("qmeupd", image), stream, raw=raw)
                self.assertEqual((code, out), (0, b"OK 5\n"))
                self.assertEqual(self.read(self.tb.image(CLIENT, image)), expected)
                self.assertEqual(self.tb.log()[-1]["blocks"], "1-2,4,7-8")

    def test_a_protection_stream_changes_only_its_blocks(self):
        old = volume_content(self.SECTORS, seed=2)
        new = volume_content(self.SECTORS, seed=3)
        stream, _ = image_stream(old, self.SECTORS, range(8))
        self.assertEqual(self.tb.plink(self.command("qmeupd", "d0000-p0002.bkp"), stream)[0], 0)
        stream, _ = image_stream(new, self.SECTORS, [2, 5])
        code, _ = self.tb.plink(self.command("qmeupdc", "d0000-p0002.bkp"), stream, raw=True)
        self.assertEqual(code, 0)
        expected = bytearray(old)
        for b in (2, 5):
            expected[b * 65536:(b + 1) * 65536] = new[b * 65536:(b + 1) * 65536]
        self.assertEqual(self.read(self.tb.image(CLIENT, "d0000-p0002.bkp")), bytes(expected))

    def test_a_protection_stream_needs_a_complete_image(self):
        stream, _ = image_stream(b"", 0, [])
        code, out = self.tb.plink(self.command("qmeupdc", "d0000-p0009.bkp"), stream)
        self.assertEqual((code, out), (1, b"FAIL noimage\n"))

    def test_an_empty_volume_is_the_header_and_the_end_block(self):
        code, out = self.tb.plink(self.command("qmeupd", "empty.bkp"), stream_header(0) + END_BLOCK)
        self.assertEqual((code, out), (0, b"OK 0\n"))
        self.assertEqual(self.read(self.tb.image(CLIENT, "empty.bkp")), b"")

    def test_broken_streams_are_refused(self):
        block = zlib.compress(b"\x01" * 65536)
        good = stream_block(0, block)
        cases = [
            ("bad magic", b"KeLpIx StReAm V1" + stream_header(256)[16:] + good + END_BLOCK),
            ("wrong block count", stream_header(256)[:24] + b"\x03" + stream_header(256)[25:]),
            ("bad separator", stream_header(256) + good[:-3] + b"VX\x00" + END_BLOCK),
            ("number past the count", stream_header(256) + stream_block(2, block) + END_BLOCK),
            ("not zlib", stream_header(256) + stream_block(0, b"\x01" * 100) + END_BLOCK),
            ("more than 64 KB", stream_header(256)
             + stream_block(0, zlib.compress(b"\x00" * 65537)) + END_BLOCK),
            ("no end block", stream_header(256) + good),
            ("data after the end block", stream_header(256) + good + END_BLOCK + b"x"),
        ]
        for name, stream in cases:
            for mode, raw in MODES:
                with self.subTest(name, mode=mode):
                    code, out = self.tb.plink(self.command("qmeupd", "broken.bkp"), stream,
                                              raw=raw)
                    if not raw:
                        self.assertEqual(code, 1)
                    self.assertTrue(out.startswith(b"FAIL"), out)
                    last = self.tb.log()[-1]
                    self.assertEqual(last["status"], 1)
                    self.assertEqual(last["mode"], mode.replace("identity", "ssh"))
                    self.assertEqual(self.image_files("broken.bkp"), [])

    def test_a_connection_dropped_mid_stream_fails_and_completes_nothing(self):
        volume = volume_content(4096, seed=4)
        stream, _ = image_stream(volume, 4096, range(32))
        cases = [("after_blocks", 3, "1-3"), ("at_end_block", True, "1-32")]
        for (rule, value, blocks), (mode, raw) in ((c, m) for c in cases for m in MODES):
            with self.subTest(rule, mode=mode):
                image = "d0001-p0001-%s-%s.bkp" % (rule, mode)
                self.tb.control({"drop": {"qmeupd": {rule: value}}})
                args = ([PLINK, "-raw", "-P", "5451", self.tb.address] if raw else
                        [PLINK, "-i", self.tb.key_file, self.tb.address])
                command = self.command("qmeupd", image)
                data = command.encode() + b"\n" + stream if raw else stream
                if not raw:
                    args.append(command)
                child = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, env=self.tb.env())
                try:
                    for i in range(0, len(data), 4096):
                        child.stdin.write(data[i:i + 4096])
                        child.stdin.flush()
                    child.stdin.close()
                except BrokenPipeError:
                    pass
                child.stdin = None
                out, err = child.communicate(timeout=TIMEOUT)
                self.assertNotEqual(child.returncode, 0, err)
                self.assertFalse(os.path.exists(self.tb.image(CLIENT, image)))
                last = self.tb.log()[-1]
                self.assertEqual((last["status"], last["blocks"]), ("dropped", blocks))

    def test_a_held_stream_reads_nothing_more_until_it_is_released(self):
        volume = volume_content(1024, seed=6)
        stream, expected = image_stream(volume, 1024, range(8))
        self.tb.control({"hold": {"qmeupd": {"after_blocks": 2}}})
        held = len(self.tb.held())
        args = [PLINK, "-i", self.tb.key_file, self.tb.address, self.command("qmeupd", "held.bkp")]
        child = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=self.tb.env())
        try:
            child.stdin.write(stream)
            child.stdin.close()
            child.stdin = None
            self.assertEqual(self.tb.wait_held(held + 1)["at"], "after_blocks 2")
            self.assertIsNone(child.poll())
            self.assertFalse(os.path.exists(self.tb.image(CLIENT, "held.bkp")))
            self.tb.control({})
            out, err = child.communicate(timeout=TIMEOUT)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        self.assertEqual((child.returncode, out), (0, b"OK 8\n"), err)
        self.assertEqual(self.read(self.tb.image(CLIENT, "held.bkp")), expected)
        self.assertEqual(self.tb.log()[-1]["held"], "after_blocks 2")

    def test_a_stream_held_at_its_end_block_until_its_client_ends_completes_nothing(self):
        # Held once: the session after it goes through.
        volume = volume_content(1024, seed=7)
        stream, expected = image_stream(volume, 1024, range(8))
        self.tb.control({"hold": {"qmeupd": {"at_end_block": True, "until_client_ends": True,
                                             "times": 1}}})
        held = len(self.tb.held())
        child = self.start(self.command("qmeupd", "slow.bkp"), stream)
        record = self.end_while_held(child, held, "at_end_block")
        self.assertEqual((record["status"], record["held"], record["blocks"]),
                         ("client ended", "at_end_block", "1-8"))
        self.assertFalse(os.path.exists(self.tb.image(CLIENT, "slow.bkp")))
        self.assertEqual(self.tb.plink(self.command("qmeupd", "slow.bkp"), stream), (0, b"OK 8\n"))
        self.assertEqual(self.read(self.tb.image(CLIENT, "slow.bkp")), expected)

    def test_a_refusal_at_the_end_reads_the_whole_stream_and_completes_nothing(self):
        volume = volume_content(1024, seed=8)
        stream, _ = image_stream(volume, 1024, range(8))
        self.tb.control({"fail": {"qmeupd": {"status": 0, "text": "FAIL nospace",
                                             "at_end": True}}})
        for mode, raw in MODES:
            with self.subTest(mode):
                image = "late-%s.bkp" % mode
                code, out = self.tb.plink(self.command("qmeupd", image), stream, raw=raw)
                self.assertEqual((code, out), (0, b"FAIL nospace\n"))
                last = self.tb.log()[-1]
                self.assertEqual((last["blocks"], last["outcome"]), ("1-8", "refused at end"))
                self.assertFalse(os.path.exists(self.tb.image(CLIENT, image)))

    def test_a_refused_stream_keeps_nothing_and_the_next_one_starts_anew(self):
        # Nothing of a refused stream is kept, nor of a cut one of the same image before
        # it: the next stream of the image is all that the image holds.
        volume = volume_content(1024, seed=10)
        whole, _ = image_stream(volume, 1024, range(8))
        good = [stream_block(i, zlib.compress(volume[i * 65536:(i + 1) * 65536]))
                for i in (0, 1)]
        broken = stream_header(1024) + b"".join(good) + stream_block(2, b"\x01" * 100) + END_BLOCK
        at_end = {"fail": {"qmeupd": {"status": 0, "text": "FAIL nospace", "at_end": True}}}
        cases = [
            # name, control file, a stream of the image cut after 3 blocks first, stream
            ("refused at the end", at_end, False, whole),
            ("refused at the end after a cut", at_end, True, whole),
            ("refused at once after a cut", {"fail": {"qmeupd": {"text": "FAIL busy"}}}, True,
             whole),
            ("a broken block", {}, False, broken),
            ("a broken block after a cut", {}, True, broken),
            ("data after the end block", {}, False, whole + b"x"),
        ]
        following, expected = image_stream(volume_content(1024, seed=11), 1024, [5])
        runs = ((n, c, m) for n, c in enumerate(cases) for m in MODES)
        for number, (name, control, cut, stream), (mode, raw) in runs:
            with self.subTest(name, mode=mode):
                image = "refused-%d-%s.bkp" % (number, mode)
                if cut:
                    self.tb.control({"drop": {"qmeupd": {"after_blocks": 3}}})
                    self.assertNotEqual(self.tb.plink(self.command("qmeupd", image), whole,
                                                      raw=raw)[0], 0)
                    self.assertEqual(self.image_files(image), [image + ".part"])
                self.tb.control(control)
                code, out = self.tb.plink(self.command("qmeupd", image), stream, raw=raw)
                self.assertTrue(out.startswith(b"FAIL"), out)
                self.assertEqual(self.image_files(image), [])
                self.tb.control({})
                code, out = self.tb.plink(self.command("qmeupd", image), following, raw=raw)
                self.assertEqual((code, out), (0, b"OK 1\n"))
                self.assertEqual(self.read(self.tb.image(CLIENT, image)), expected)

    def test_a_refused_protection_stream_leaves_the_image_as_it_was(self):
        old = volume_content(1024, seed=12)
        new = volume_content(1024, seed=13)
        full, expected = image_stream(old, 1024, range(8))
        changed, _ = image_stream(new, 1024, [2, 5])
        broken = (stream_header(1024) + stream_block(2, zlib.compress(new[2 * 65536:3 * 65536]))
                  + stream_block(5, b"\x01" * 100) + END_BLOCK)
        cases = [
            ("refused at the end", {"fail": {"qmeupdc": {"status": 0, "text": "FAIL nospace",
                                                         "at_end": True}}}, changed),
            ("a broken block", {}, broken),
            ("data after the end block", {}, changed + b"x"),
        ]
        runs = ((n, c, m) for n, c in enumerate(cases) for m in MODES)
        for number, (name, control, stream), (mode, raw) in runs:
            with self.subTest(name, mode=mode):
                image = "protected-%d-%s.bkp" % (number, mode)
                self.assertEqual(self.tb.plink(self.command("qmeupd", image), full, raw=raw),
                                 (0, b"OK 8\n"))
                self.tb.control(control)
                code, out = self.tb.plink(self.command("qmeupdc", image), stream, raw=raw)
                self.assertTrue(out.startswith(b"FAIL"), out)
                self.assertEqual(self.image_files(image), [image])
                self.assertEqual(self.read(self.tb.image(CLIENT, image)), expected)

    def test_a_stream_held_after_its_answer_is_complete_and_the_client_has_the_answer(self):
        volume = volume_content(1024, seed=9)
        stream, expected = image_stream(volume, 1024, range(8))
        self.tb.control({"hold": {"qmeupd": {"after_answer": True, "until_client_ends": True}}})
        held = len(self.tb.held())
        child = self.start(self.command("qmeupd", "answered.bkp"), stream)
        try:
            child.stdin.close()
            child.stdin = None
            self.assertEqual(self.tb.wait_held(held + 1)["at"], "after_answer")
            self.assertEqual(child.stdout.readline(), b"OK 8\n")
            self.assertIsNone(child.poll(), "the server ended the session")
        finally:
            child.kill()
            child.communicate(timeout=TIMEOUT)
        self.assertEqual(self.read(self.tb.image(CLIENT, "answered.bkp")), expected)
        deadline = time.monotonic() + TIMEOUT
        while not any("answered.bkp" in r["command"] for r in self.tb.log()):
            self.assertLess(time.monotonic(), deadline, "the held session was never logged")
            time.sleep(0.1)
        record = [r for r in self.tb.log() if "answered.bkp" in r["command"]][-1]
        self.assertEqual((record["status"], record["held"], record["outcome"]),
                         ("client ended", "after_answer", "image complete"))

    def test_a_reconnected_stream_goes_on_with_the_unfinished_image(self):
        volume = volume_content(1024, seed=5)
        first, _ = image_stream(volume, 1024, [0, 1, 2])
        rest, expected = image_stream(volume, 1024, [2, 4, 7])
        expected = bytearray(expected)
        expected[:3 * 65536] = volume[:3 * 65536]
        self.live("bsist")
        self.tb.control({"drop": {"qmeupd": {"after_blocks": 3, "times": 1}}})
        self.assertNotEqual(self.tb.plink(self.command("qmeupd", "d0002.bkp"), first)[0], 0)
        self.assertEqual(self.tb.plink(self.command("qmeupd", "d0002.bkp"), rest)[0], 0)
        self.assertEqual(self.read(self.tb.image(CLIENT, "d0002.bkp")), bytes(expected))


if __name__ == "__main__":
    unittest.main()
