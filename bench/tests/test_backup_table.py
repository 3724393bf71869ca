"""The full backup's table marks each target from the run's lines as the
benchmark prints them."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import backup_table  # noqa: E402

HEADLINE = "stream rate / slowest of read (machine), compress ahead, plink beside compression"
PEER_ROAD = "stream rate / peer over the same road"


def ratio(level, mode, what, value):
    # The benchmark pads the words to 64 columns and prints three decimals.
    return "ratio  %-64s %8.3f" % ("backup level %d, %s: %s" % (level, mode, what), value)


class BackupTableTest(unittest.TestCase):
    def table_of(self, lines):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write("\n".join(lines) + "\n")
        try:
            ratios, limits, columns, memory = backup_table.read(f.name)
        finally:
            os.unlink(f.name)
        return (backup_table.table(ratios, limits, columns),
                backup_table.memory_table(memory), columns)

    def row(self, table, title):
        for line in table.split("\n"):
            if title in line:
                return [cell.strip() for cell in line.strip("|").split("|")]
        self.fail("no row %r in\n%s" % (title, table))

    def test_targets_are_marked_against_their_bounds(self):
        # (ratio, value, what its cell must say): a target is met at its bound,
        # missed just under it.
        cases = [
            (HEADLINE, 0.9, "0.900 met"),
            (HEADLINE, 0.899, "0.899 **not met**"),
            (HEADLINE, 1.694, "1.694 met"),
            (PEER_ROAD, 1.0, "1.000 met"),
            (PEER_ROAD, 0.919, "0.919 **not met**"),
        ]
        for what, value, expected in cases:
            with self.subTest(what=what, value=value):
                table, _, _ = self.table_of([ratio(-1, "raw", what, value)])
                title = ("stream / slowest stage" if what == HEADLINE else
                         "stream / (e) peer over the same road")
                self.assertEqual(self.row(table, title)[2], expected)

    def test_columns_keep_the_run_order_and_the_limit_row_names_the_stage(self):
        lines = [
            ratio(0, "identity", HEADLINE, 1.2),
            ratio(0, "raw", HEADLINE, 0.588),
            "backup level 0, raw: slowest stage beside the compression: (c) plink beside (b), "
            "183.3 MiB/s; stream 107.8 MiB/s (0.588 of it)",
            ratio(-1, "raw", HEADLINE, 0.73),
            "ratio  backup level 0, raw: stream rate / partclone|gzip rate    0.661",
        ]
        table, _, columns = self.table_of(lines)
        self.assertEqual(columns, [(0, "identity"), (0, "raw"), (-1, "raw")])
        limit = self.row(table, "slowest stage beside the compression")
        self.assertEqual(limit[3], "(c) plink beside (b), 183.3 MiB/s")
        self.assertEqual(limit[2], "")
        # A cell the run did not measure stays empty rather than taking a neighbour's value.
        self.assertEqual(self.row(table, "(d) peer into a local pipe")[2:], ["", "0.661", ""])

    def test_memory_growth_below_the_added_bits_is_met_even_when_negative(self):
        cases = [(-0.304, "-0.304 met"), (0.5, "0.500 met"), (1.2, "1.200 **not met**")]
        for growth, expected in cases:
            with self.subTest(growth=growth):
                lines = [
                    ratio(-1, "identity", HEADLINE, 1.0),
                    "ratio  %-64s %8.3f" % ("backup: service's peak memory, large volume (1/4 "
                                            "data) / small volume", 0.991),
                    "ratio  %-64s %8.3f" % ("backup: volume size, large / small", 146.286),
                    "ratio  %-64s %8.3f" % ("backup: peak memory growth / bitmap and change map "
                                            "bits of the added clusters", growth),
                ]
                _, memory, _ = self.table_of(lines)
                self.assertEqual(self.row(memory, "its growth")[2], expected)
                self.assertIn("146 times the volume", memory)


if __name__ == "__main__":
    unittest.main()
