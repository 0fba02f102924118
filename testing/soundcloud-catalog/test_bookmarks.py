"""Bookmarks through the real service: "favorite", "check_favorite" and the file beside the credentials."""
import json
import os
import stat
import unittest

from catalog_host import CatalogScratch, Service, key_order_ok

URI = "soundcloud:tracks:42"


class BookmarksTest(unittest.TestCase):
    def setUp(self):
        self.scratch = CatalogScratch()
        self.path = self.scratch.file("bookmarks.json")

    def tearDown(self):
        self.scratch.cleanup()

    def service(self, **env):
        svc = Service(env=self.scratch.env(**env))
        self.addCleanup(svc.close)
        svc.read_line()
        return svc

    def ask(self, svc, command):
        svc.command(command)
        line = svc.read_line()
        self.assertIsNotNone(line, command)
        self.assertTrue(key_order_ok(line))
        return json.loads(line)

    def test_save_check_unsave_round_trip(self):
        svc = self.service()
        event = self.ask(svc, {"cmd": "favorite", "uri": URI, "saved": True, "stream_id": 3, "title": "T",
                               "artist": "A", "duration_ms": 1500, "cover": "c", "extra": "dropped"})
        self.assertEqual(event, {"event": "favorite", "uri": URI, "stream_id": 3, "saved": True, "local": True})
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        self.assertFalse(os.path.exists(self.scratch.file("bookmarks.writing")))
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), b'[{"album":"","artist":"A","cover":"c","duration_ms":1500,'
                                       b'"id":"soundcloud:tracks:42","permalink":"","title":"T","uploader":"",'
                                       b'"uri":"soundcloud:tracks:42"}]')
        self.assertEqual(self.ask(svc, {"cmd": "check_favorite", "uri": URI})["saved"], True)
        # The saved page reads the same file.
        svc.command({"cmd": "saved_tracks"})
        self.assertEqual(svc.event()["items"][0]["title"], "T")
        self.assertEqual(self.ask(svc, {"cmd": "favorite", "uri": URI, "saved": "yes"})["saved"], False)
        with open(self.path) as f:
            self.assertEqual(json.load(f), [])
        self.assertEqual(self.ask(svc, {"cmd": "check_favorite", "uri": URI, "stream_id": "x"}),
                         {"event": "favorite", "uri": URI, "stream_id": "x", "saved": False, "local": True})

    def test_failures_answer_favorite_error_without_a_reason(self):
        svc = self.service()
        for command in [{"cmd": "favorite", "uri": "soundcloud:playlists:1", "saved": True, "stream_id": 9},
                        {"cmd": "check_favorite", "uri": 42},
                        {"cmd": "check_favorite"},
                        {"cmd": "favorite", "uri": "soundcloud:tracks:" + "1" * 33, "saved": True}]:
            event = self.ask(svc, command)
            self.assertEqual(event, {"event": "favorite_error", "uri": command.get("uri"),
                                     "stream_id": command.get("stream_id")})
        self.assertFalse(os.path.exists(self.path))

    def test_full_list_refuses_new_tracks_and_keeps_the_file(self):
        with open(self.path, "w") as f:
            json.dump([{"uri": "soundcloud:tracks:%d" % i} for i in range(600)], f)
        svc = self.service()
        with open(self.path, "rb") as f:
            before = f.read()
        new = {"cmd": "favorite", "uri": "soundcloud:tracks:9999", "saved": True}
        self.assertEqual(self.ask(svc, new)["event"], "favorite_error")
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), before)
        # An already saved one is moved to the end; the write keeps only the first 500.
        self.assertEqual(self.ask(svc, {"cmd": "favorite", "uri": "soundcloud:tracks:3", "saved": True})["saved"],
                         True)
        with open(self.path) as f:
            saved = json.load(f)
        self.assertEqual(len(saved), 500)
        self.assertEqual(saved[-1]["uri"], "soundcloud:tracks:3")
        self.assertEqual(saved[-2]["uri"], "soundcloud:tracks:499")

    def test_damaged_file_is_kept_aside_by_the_next_favorite_but_not_by_a_check(self):
        damaged = '[{"uri":"soundcloud:tracks:42"},'
        with open(self.path, "w") as f:
            f.write(damaged)
        svc = self.service()
        self.assertEqual(self.ask(svc, {"cmd": "check_favorite", "uri": URI})["saved"], False)
        with open(self.path) as f:
            self.assertEqual(f.read(), damaged)
        self.assertFalse(os.path.exists(self.path + ".damaged"))
        self.assertEqual(self.ask(svc, {"cmd": "favorite", "uri": "soundcloud:tracks:1", "saved": True})["saved"],
                         True)
        with open(self.path) as f:
            self.assertEqual([b["uri"] for b in json.load(f)], ["soundcloud:tracks:1"])
        with open(self.path + ".damaged") as f:
            self.assertEqual(f.read(), damaged)

    def test_list_never_grows_past_what_can_be_read_back(self):
        # Bookmarks with long texts of four-byte characters: about 7 KiB each (a command line holds at
        # most 8 KiB), so about 285 fit in the 2 MiB the service reads.
        wide = "\U0001F3B5" * 300

        def big(n):
            return {"cmd": "favorite", "uri": "soundcloud:tracks:%d" % n, "saved": True, "title": wide,
                    "artist": wide, "album": wide, "cover": wide, "permalink": wide, "uploader": wide}

        with open(self.path, "w", encoding="utf-8") as f:
            json.dump([dict(big(n), id=big(n)["uri"], duration_ms=0) for n in range(1, 281)], f,
                      separators=(",", ":"), ensure_ascii=False)
        svc = self.service()
        answers = []
        for n in range(281, 301):
            svc.send(json.dumps(big(n), separators=(",", ":"), ensure_ascii=False) + "\n")
            answers.append(svc.event()["event"])
        self.assertIn("favorite_error", answers)
        self.assertLessEqual(os.path.getsize(self.path), 2097152)
        saved = 280 + answers.count("favorite")
        svc.command({"cmd": "saved_tracks", "offset": (saved - 1) // 20 * 20})
        page = svc.event()
        self.assertEqual(page["offset"] + len(page["items"]), saved)
        for n in (1, 137, 280):
            self.assertTrue(self.ask(svc, {"cmd": "check_favorite", "uri": "soundcloud:tracks:%d" % n})["saved"], n)

    def test_without_credentials_variable_nothing_is_kept(self):
        env = self.scratch.env()
        del env["VEL_SOUNDCLOUD_CREDENTIALS"]
        svc = Service(env=env, cwd=self.scratch.path)
        self.addCleanup(svc.close)
        svc.read_line()
        self.assertEqual(self.ask(svc, {"cmd": "check_favorite", "uri": URI})["saved"], False)
        self.assertEqual(self.ask(svc, {"cmd": "favorite", "uri": URI, "saved": True})["event"], "favorite_error")
        self.assertEqual(os.listdir(self.scratch.path).count("bookmarks.json"), 0)

    def test_unwritable_directory_fails_the_save(self):
        svc = self.service(VEL_SOUNDCLOUD_CREDENTIALS=self.scratch.file("missing/creds.json"))
        self.assertEqual(self.ask(svc, {"cmd": "favorite", "uri": URI, "saved": True, "stream_id": 1}),
                         {"event": "favorite_error", "uri": URI, "stream_id": 1})


if __name__ == "__main__":
    unittest.main()
