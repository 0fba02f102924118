"""QR codes of page links through the real service."""
import json
import unittest

from catalog_host import Service, key_order_ok

FINDER = ["1111111", "1000001", "1011101", "1011101", "1011101", "1000001", "1111111"]


class SourceLinkTest(unittest.TestCase):
    def setUp(self):
        self.svc = Service()
        self.addCleanup(self.svc.close)
        self.svc.read_line()

    def link(self, url, **extra):
        command = {"cmd": "source_link", "url": url}
        command.update(extra)
        self.svc.command(command)
        # A marker command after it: an unanswered link shows as the marker's answer coming first.
        self.svc.command({"cmd": "check_favorite", "uri": "bad", "stream_id": "marker"})
        line = self.svc.read_line()
        if json.loads(line).get("stream_id") == "marker":
            return None
        self.assertTrue(key_order_ok(line))
        self.assertEqual(json.loads(self.svc.read_line())["stream_id"], "marker")
        self.assertTrue(line.startswith(b'{"event":"source_link","qr":['), line[:40])
        return json.loads(line)

    def check_code(self, rows):
        width = len(rows)
        self.assertTrue(21 <= width <= 57 and (width - 17) % 4 == 0, width)
        for row in rows:
            self.assertEqual(len(row), width)
            self.assertEqual(set(row) - {"0", "1"}, set())
        n = width
        for i in range(7):
            self.assertEqual(rows[i][:7], FINDER[i])
            self.assertEqual(rows[i][n - 7:], FINDER[i])
            self.assertEqual(rows[n - 7 + i][:7], FINDER[i])

    def test_page_link_is_answered_in_its_normalised_form(self):
        event = self.link("https://soundcloud.com/artist/track", uri="soundcloud:tracks:1", stream_id=4)
        self.assertEqual((event["uri"], event["stream_id"]), ("soundcloud:tracks:1", 4))
        self.check_code(event["qr"])
        for same in ["HTTPS://SOUNDCLOUD.COM/artist/track", "https://soundcloud.com:443/artist/track"]:
            self.assertEqual(self.link(same)["qr"], event["qr"], same)
        self.assertEqual(len(self.link("https://on.soundcloud.com")["qr"]), 25)  # "https://on.soundcloud.com/"
        # Characters outside ASCII are encoded as their percent-encoded form.
        self.assertEqual(self.link("https://soundcloud.com/caf\u00e9")["qr"],
                         self.link("https://soundcloud.com/caf%C3%A9")["qr"])

    def test_members_are_echoed_whatever_their_type(self):
        event = self.link("https://www.soundcloud.com/a", uri=7, stream_id="s")
        self.assertEqual((event["uri"], event["stream_id"]), (7, "s"))
        event = self.link("https://soundcloud.com/a")
        self.assertEqual((event["uri"], event["stream_id"]), (None, None))

    def test_refused_links_get_no_answer(self):
        for url in ["http://soundcloud.com/a", "https://soundcloud.com:8443/a", "https://me@soundcloud.com/a",
                    "https://:pw@soundcloud.com/a", "https://example.com/a", "https://m.soundcloud.com/a",
                    "https://soundcloud.com./a", "soundcloud.com/a", 5, None]:
            self.assertIsNone(self.link(url), url)

    def test_size_limit(self):
        # 100 characters: version 6 or lower.
        url = "https://soundcloud.com/" + "a" * 77
        self.assertLessEqual(len(self.link(url)["qr"]), 41)
        # 213 bytes in byte mode is version 10 (57 modules); 214 needs version 11: no answer.
        self.assertEqual(len(self.link("https://soundcloud.com/" + "a" * 190)["qr"]), 57)
        self.assertIsNone(self.link("https://soundcloud.com/" + "a" * 191))
        # Digits pack tighter, so a longer link with a long number still fits.
        event = self.link("https://soundcloud.com/a/" + "1" * 250)
        self.assertIsNotNone(event)
        self.check_code(event["qr"])


if __name__ == "__main__":
    unittest.main()
