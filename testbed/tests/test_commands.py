"""Remote commands against the testbed through real plink and a real sshd."""

import os
import socket
import subprocess
import time
import unittest

from support import (PLINK, TESTBED, TIMEOUT, TestbedCase, check_value, des_hash,
                     needs_testbed)

SERVER = os.path.join(TESTBED, "server")


class CheckValueTest(unittest.TestCase):
    def test_four_empty_texts_give_the_known_answer_whatever_the_shared_text(self):
        for shared in (b"AAAAAAAAAAAAAAAA", b"zz0123456789zzzz"):
            self.assertEqual(check_value(shared, b"", b"", b"", b""), 2859292335)

    def test_server_agrees_with_the_client_computation(self):
        state = self.enterContext(__import__("tempfile").TemporaryDirectory())
        shared = "Qx7pLm2Rt9Wv4Zs8"
        subprocess.run([SERVER, "--state", state, "init", "--server-name", "127.0.0.1",
                        "--shared-text", shared], check=True)
        cases = [
            ("", "", "", ""),
            ("pc01", "@@", "@@", "127.0.0.1"),
            ("pc01", "bsion", "4711", "127.0.0.1"),
            ("\u00e9t\u00e9", "d0000-p0001.bkp", "@@", "x"),  # bytes above 127 count negative
        ]
        for texts in cases:
            out = subprocess.run([SERVER, "--state", state, "checkvalue", *texts],
                                 check=True, capture_output=True, text=True).stdout
            expected = check_value(shared.encode(), *(t.encode("latin-1") for t in texts))
            self.assertEqual(int(out), expected, texts)

    def test_swapping_client_and_client_id_changes_the_value(self):
        shared = b"Qx7pLm2Rt9Wv4Zs8"
        self.assertNotEqual(check_value(shared, b"pc01", b"live", b"4711", b"h"),
                            check_value(shared, b"4711", b"live", b"pc01", b"h"))


@needs_testbed
class FeaturesTest(TestbedCase):
    def test_feat_lists_v3base(self):
        self.assertEqual(self.tb.ask("feat"), (0, "V3BASE"))

    def test_feat_can_be_unknown_as_on_an_old_server(self):
        self.tb.control({"answer": {"feat": "Command not found!"}})
        self.assertEqual(self.tb.ask("feat"), (0, "Command not found!"))

    def test_an_answer_can_come_on_the_error_output_as_an_old_servers_shell_sends_it(self):
        self.tb.control({"answer": {"feat": "Command not found!"}, "stderr": {"feat": {}}})
        p = subprocess.run([PLINK, "-i", self.tb.key_file, self.tb.address, "feat"], input=b"",
                           capture_output=True, env=self.tb.env(), timeout=TIMEOUT)
        self.assertEqual((p.returncode, p.stdout), (0, b""))
        self.assertIn(b"Command not found!\n", p.stderr)

    def test_apiver_and_unknown_words(self):
        self.assertEqual(self.tb.ask("apiver"), (0, "1.0"))
        self.assertEqual(self.tb.ask("frobnicate now"), (0, "Command not found!"))

    def test_an_answer_can_come_in_two_pieces(self):
        # The server holds the second piece until the test has read the first.
        self.tb.control({"hold": {"feat": {"mid_answer": True}}})
        held = len(self.tb.held())
        with socket.create_connection((self.tb.address, 5451), timeout=TIMEOUT) as s:
            s.sendall(b"feat\n")
            first = b""
            while len(first) < 3 and (piece := s.recv(100)):
                first += piece
            self.assertEqual(self.tb.wait_held(held + 1)["at"], "mid_answer")
            self.tb.control({})
            rest = b""
            while piece := s.recv(100):
                rest += piece
        self.assertEqual((first, rest), (b"V3B", b"ASE\n"))
        self.assertEqual(self.tb.log()[-1]["held"], "mid_answer")
        self.assertEqual(self.tb.ask("feat"), (0, "V3BASE"))
        # Or after a pause of some seconds.
        self.tb.control({"pause": {"feat": 1.0}})
        started = time.monotonic()
        self.assertEqual(self.tb.ask("feat"), (0, "V3BASE"))
        self.assertGreaterEqual(time.monotonic() - started, 1.0)

    def test_an_answer_can_come_late(self):
        self.tb.control({"delay": {"feat": 1.0}})
        started = time.monotonic()
        self.assertEqual(self.tb.ask("feat"), (0, "V3BASE"))
        self.assertGreaterEqual(time.monotonic() - started, 1.0)

    def test_an_answer_is_held_until_the_control_file_releases_it(self):
        self.tb.control({"hold": {"feat": {}}})
        held = len(self.tb.held())
        child = subprocess.Popen([PLINK, "-i", self.tb.key_file, self.tb.address, "feat"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=self.tb.env())
        try:
            self.assertEqual(self.tb.wait_held(held + 1)["at"], "answer")
            self.assertIsNone(child.poll())
            self.tb.control({})
            out, _ = child.communicate(timeout=TIMEOUT)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        self.assertEqual((child.returncode, out), (0, b"V3BASE\n"))
        self.assertEqual(self.tb.log()[-1]["held"], "answer")

    def test_raw_mode_answers_too(self):
        code, out = self.tb.plink("feat", raw=True)
        self.assertEqual((code, out), (0, b"V3BASE\n"))


@needs_testbed
class LoginTest(TestbedCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tb.add_client("pc01", b"s3cret-password")
        cls.tb.add_client("pc02", b"other", cid="5550001234")

    def login(self, word, client, password, mode=None):
        hashed = des_hash(password, self.tb.shared).decode()
        check = self.tb.check(client.encode(), b"@@", b"@@")
        fields = [word, client, hashed] + ([mode] if mode else []) + [str(check)]
        return self.tb.ask(" ".join(fields))

    def test_right_password_gives_the_client_id(self):
        code, answer = self.login("cltpwd", "pc02", b"other")
        self.assertEqual((code, answer), (0, "PWDOK 5550001234"))

    def test_first_login_assigns_an_id_that_later_logins_must_carry(self):
        code, answer = self.login("cltauth", "pc01", b"s3cret-password", "0")
        self.assertEqual(code, 0)
        self.assertRegex(answer, r"^PWDOK \d{10}$")
        cid = answer[6:]
        self.assertEqual(self.login("cltauth", "pc01", b"s3cret-password", cid), (0, answer))
        self.assertEqual(self.login("cltpwdcid", "pc01", b"s3cret-password"), (0, answer))
        self.assertEqual(self.login("cltauth", "pc01", b"s3cret-password", "9999999999"),
                         (0, "CIDFAIL"))

    def test_only_the_first_eight_bytes_of_the_password_count(self):
        self.assertEqual(self.login("cltpwd", "pc01", b"s3cret-pXXXX")[1][:5], "PWDOK")

    def test_refusals(self):
        cases = [
            ("wrong password", ("cltpwd", "pc01", b"s3cret-Password"), "PWDFAIL"),
            ("unknown client", ("cltpwd", "pc99", b"s3cret-password"), "NOCLIENT"),
            ("wrong password, with mode", ("cltauth", "pc02", b"x", "0"), "PWDFAIL"),
        ]
        for name, args, answer in cases:
            with self.subTest(name):
                self.assertEqual(self.login(*args), (0, answer))

    def test_a_wrong_check_value_fails(self):
        hashed = des_hash(b"other", self.tb.shared).decode()
        check = self.tb.check(b"pc02", b"@@", b"@@") ^ 1
        self.assertEqual(self.tb.ask("cltpwd pc02 %s %d" % (hashed, check)), (0, "FAIL check"))

    def test_the_server_may_be_named_with_its_login_account(self):
        hashed = des_hash(b"other", self.tb.shared).decode()
        server = ("root@" + self.tb.address).encode()
        check = check_value(self.tb.shared, b"pc02", b"@@", b"@@", server)
        code, out = self.tb.plink("cltpwd pc02 %s %d" % (hashed, check))
        self.assertEqual((code, out), (0, b"PWDOK 5550001234\n"))

    def test_the_hash_uses_the_shared_text_as_salt(self):
        hashed = des_hash(b"other", self.tb.shared)
        self.assertEqual(len(hashed), 13)
        self.assertEqual(hashed[:2], self.tb.shared[:2])


@needs_testbed
class LiveTest(TestbedCase):
    CID = "5550004321"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tb.add_client("pc01", b"pw", cid=cls.CID)

    def live(self, sub, client="pc01", cid=CID, check=None):
        if check is None:
            check = self.tb.check(client.encode(), sub.encode(), cid.encode())
        return self.tb.ask("live %s %s %s %d" % (sub, client, cid, check))

    def test_every_word_of_a_backup_is_accepted(self):
        for sub in ("bsion", "bsist", "bsiin", "bsien", "bsifl", "check", "cibst", "ciben",
                    "cibensnap", "cibfl", "snap"):
            with self.subTest(sub):
                self.assertEqual(self.live(sub), (0, "CLTOK"))

    def test_the_server_checks_client_id_and_check_value(self):
        self.assertEqual(self.live("bsion", cid="5550000000"), (0, "NOCID"))
        self.assertEqual(self.live("bsion", check=self.tb.check(b"pc01", b"bsist",
                                                                self.CID.encode())),
                         (0, "FAIL check"))
        self.assertEqual(self.live("bsion", client="nobody"), (0, "NOCLIENT"))

    def test_refusals_told_by_the_control_file(self):
        for answer in ("NOLOCK", "LIVECORRUPT", "PAUSE", "NOSPACE", "NOSNAP", "NOCID", "BUSY"):
            with self.subTest(answer):
                self.tb.control({"answer": {"live cibst": answer}})
                self.assertEqual(self.live("cibst"), (0, answer))
                self.assertEqual(self.live("ciben"), (0, "CLTOK"))

    def test_a_told_answer_can_be_used_up(self):
        self.tb.control({"answer": {"live": {"value": "PAUSE", "times": 1}}})
        self.assertEqual(self.live("snap"), (0, "PAUSE"))
        self.assertEqual(self.live("snap"), (0, "CLTOK"))

    def test_failure_and_drop_end_the_session_badly(self):
        self.tb.control({"fail": {"live bsien": 3}})
        self.assertEqual(self.live("bsien"), (3, "FAIL"))
        self.tb.control({"drop": {"live": {}}})
        code, answer = self.live("bsien")
        self.assertNotEqual(code, 0)
        self.assertEqual(answer, "")

    def test_every_command_is_logged(self):
        self.live("bsiin")
        last = self.tb.log()[-1]
        self.assertEqual(last["mode"], "ssh")
        self.assertTrue(last["command"].startswith("live bsiin pc01 " + self.CID + " "))
        self.assertEqual(last["answer"], "CLTOK")

    def test_unsafe_fields_are_refused(self):
        check = self.tb.check(b"pc01", b"bsion", self.CID.encode())
        self.assertEqual(self.tb.ask("live bsion pc01;id %s %d" % (self.CID, check)),
                         (0, "FAIL syntax"))


if __name__ == "__main__":
    unittest.main()
