/*
 * Tests the bookmarks against real files in a scratch directory, mostly through apply_favorite,
 * with the result read back by load_bookmarks_from or as raw text. Files are also written by hand,
 * to give the reader content that a save would not produce. The tests cover the order and limits
 * of the list, the cleaning of command fields, damaged files and failed saves. Where a command
 * must be refused or only checks, the raw text before and after is compared to show that the file
 * was left alone.
 */
#include "extras/bookmarks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.h"

using namespace vel::soundcloud;
using vel::soundcloud::testing_support::ScratchDir;

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the next call reads it. Earlier content is truncated.
void write_all(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// `extra` is merged last, so its members are added to the command and win over those of the same
// name.
json favorite(const std::string& uri, bool saved, json extra = json::object()) {
  json command = {{"cmd", "favorite"}, {"uri", uri}, {"saved", saved}};
  command.update(extra);
  return command;
}

std::string track(int n) { return "soundcloud:tracks:" + std::to_string(n); }

// Builds the text without save_bookmarks, so a test can have more entries than a save would allow,
// such as the 600 used below.
std::string file_of(int count, int first = 1) {
  json list = json::array();
  for (int i = 0; i < count; ++i) list.push_back(json{{"uri", track(first + i)}, {"title", "t"}});
  return list.dump();
}

}  // namespace

TEST(Bookmarks, SaveRoundTripWithModeAndNoTemporaryLeft) {
  ScratchDir dir;
  const std::string path = dir.path() + "/bookmarks.json";
  // A leftover temporary file with a wide mode must not pass its mode on.
  write_all(dir.path() + "/bookmarks.writing", "junk");
  ::chmod((dir.path() + "/bookmarks.writing").c_str(), 0666);

  auto outcome = apply_favorite(path, favorite(track(1), true, {{"title", "T"}, {"duration_ms", 1000}}), true);
  EXPECT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->saved);
  // The whole text is compared: keys in alphabetical order, no spaces, and an empty string for
  // each text the command did not carry.
  EXPECT_EQ(read_all(path),
            R"([{"album":"","artist":"","cover":"","duration_ms":1000,"id":"soundcloud:tracks:1","permalink":"",)"
            R"("title":"T","uploader":"","uri":"soundcloud:tracks:1"}])");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/bookmarks.writing"));

  auto list = load_bookmarks_from(path);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "T");
}

TEST(Bookmarks, SavedAgainMovesToTheEndWithNewFields) {
  ScratchDir dir;
  const std::string path = dir.path() + "/bookmarks.json";
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(apply_favorite(path, favorite(track(i), true), true).ok());
  ASSERT_TRUE(apply_favorite(path, favorite(track(1), true, {{"title", "new"}}), true).ok());
  auto list = load_bookmarks_from(path);
  ASSERT_EQ(list.size(), 3u);
  // The order was 1, 2, 3; track 1 was taken out and appended, which leaves 2, 3, 1.
  EXPECT_EQ(list[0]["uri"], track(2));
  EXPECT_EQ(list[2]["uri"], track(1));
  EXPECT_EQ(list[2]["title"], "new");

  // Unsaving a uri that is not saved still rewrites the file and answers saved false.
  std::filesystem::remove(path);
  auto outcome = apply_favorite(path, favorite(track(9), false), true);
  EXPECT_TRUE(outcome.ok());
  EXPECT_FALSE(outcome->saved);
  EXPECT_EQ(read_all(path), "[]");
}

TEST(Bookmarks, FieldsFromTheCommand) {
  std::string long_title;
  for (int i = 0; i < 600; ++i) long_title += "\xC3\xA9";  // 600 characters, 1200 bytes
  // Each case names one stored member to look at. A duration that is a fraction, negative or a
  // string becomes 0, and one above the maximum is capped. The title keeps 500 characters of two
  // bytes each, hence the 1000 bytes.
  struct Case {
    json extra;
    const char* key;
    json stored;
  } cases[] = {
      {{{"title", long_title}}, "title", long_title.substr(0, 1000)},
      {{{"artist", 5}}, "artist", ""},
      {{{"duration_ms", 1.5}}, "duration_ms", 0},
      {{{"duration_ms", 3000000000ULL}}, "duration_ms", 2147483647},
      {{{"duration_ms", -4}}, "duration_ms", 0},
      {{{"duration_ms", "9"}}, "duration_ms", 0},
      {{{"cover", "c"}, {"permalink", "p"}, {"album", "a"}, {"uploader", "u"}}, "uploader", "u"},
  };
  for (const auto& c : cases) {
    json bookmark = bookmark_from_command(favorite(track(1), true, c.extra), track(1));
    EXPECT_EQ(bookmark[c.key], c.stored) << c.extra.dump();
    // All nine members are present whatever the command held, so a reader need not expect gaps.
    EXPECT_EQ(bookmark.size(), 9u);
  }
}

TEST(Bookmarks, FullListRefusesOnlyNewUris) {
  ScratchDir dir;
  const std::string path = dir.path() + "/bookmarks.json";
  write_all(path, file_of(500));
  const std::string before = read_all(path);
  // Track 1000 is not among tracks 1 to 500, so nothing is removed and the list is still full when
  // the size is checked.
  auto full = apply_favorite(path, favorite(track(1000), true), true);
  EXPECT_EQ(full.reason(), "bookmarks_full");
  EXPECT_EQ(read_all(path), before);
  // A uri already in the list is removed first, so it fits again.
  auto again = apply_favorite(path, favorite(track(7), true), true);
  EXPECT_TRUE(again.ok());
  auto list = load_bookmarks_from(path);
  // One entry was removed and one appended, so the count is unchanged and track 7 is now the last.
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.back()["uri"], track(7));
}

TEST(Bookmarks, LoadKeepsValidTrackObjectsOnly) {
  ScratchDir dir;
  const std::string path = dir.path() + "/bookmarks.json";
  // The first and last elements are kept. Those between fail one by one: a playlist uri, an empty
  // id, an id of 33 digits, a bare string, a uri that is a number, and an object without "uri".
  write_all(path, R"([{"uri":"soundcloud:tracks:1","x":[1,{"y":2}]},{"uri":"soundcloud:playlists:2"},)"
                  R"({"uri":"soundcloud:tracks:"},{"uri":"soundcloud:tracks:123456789012345678901234567890123"},)"
                  R"("soundcloud:tracks:3",{"uri":4},{"id":"soundcloud:tracks:5"},{"uri":"soundcloud:tracks:6"}])");
  auto list = load_bookmarks_from(path);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], json::parse(R"({"uri":"soundcloud:tracks:1","x":[1,{"y":2}]})"));  // kept whole
  EXPECT_EQ(list[1]["uri"], track(6));

  write_all(path, file_of(600));
  list = load_bookmarks_from(path);
  ASSERT_EQ(list.size(), 500u);
  // Reading stops at the limit from the front of the file, so tracks 501 to 600 are the ones left
  // out.
  EXPECT_EQ(list.back()["uri"], track(500));
}

TEST(Bookmarks, DamagedOrOversizedFilesReadEmpty) {
  ScratchDir dir;
  const std::string path = dir.path() + "/bookmarks.json";
  // In order: no text, an object instead of an array, an unclosed array, text after the array, a
  // byte that is not UTF-8, and deep nesting. The nested arrays hold no object, so they could give
  // no bookmark even if they were parsed.
  const std::string cases[] = {
      "",
      "{\"uri\":\"soundcloud:tracks:1\"}",
      "[{\"uri\":\"soundcloud:tracks:1\"}",
      "[{\"uri\":\"soundcloud:tracks:1\"}] x",
      "[{\"uri\":\"soundcloud:tracks:1\",\"t\":\"\xFF\"}]",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& text : cases) {
    write_all(path, text);
    EXPECT_TRUE(load_bookmarks_from(path).empty()) << text;
  }
  // Over 2 MiB: empty, though valid.
  std::string big = R"([{"uri":"soundcloud:tracks:1","pad":")" + std::string(kMaxBookmarksFileBytes, 'p') + "\"}]";
  write_all(path, big);
  EXPECT_TRUE(load_bookmarks_from(path).empty());
  // Exactly 2 MiB: read.
  std::string exact = R"([{"uri":"soundcloud:tracks:1","pad":")";
  // The 3 leaves room for the closing quote, brace and bracket, so the text comes to exactly the
  // limit. The reader refuses only what is larger.
  exact += std::string(kMaxBookmarksFileBytes - exact.size() - 3, 'p') + "\"}]";
  ASSERT_EQ(exact.size(), kMaxBookmarksFileBytes);
  write_all(path, exact);
  EXPECT_EQ(load_bookmarks_from(path).size(), 1u);
  // A directory in the file's place, or no file.
  EXPECT_TRUE(load_bookmarks_from(dir.path()).empty());
  // A missing file and a missing path both give an empty list and no error.
  EXPECT_TRUE(load_bookmarks_from(dir.path() + "/none.json").empty());
  EXPECT_TRUE(load_bookmarks_from(std::nullopt).empty());
}

TEST(Bookmarks, DamagedFileIsKeptAsideBeforeTheFirstSave) {
  ScratchDir dir;
  const std::string path = dir.path() + "/bookmarks.json";
  const std::string aside = path + ".damaged";
  std::string oversized = R"([{"uri":"soundcloud:tracks:1","pad":")" + std::string(kMaxBookmarksFileBytes, 'p') + "\"}]";
  for (const std::string& text : {std::string(""), std::string("[{\"uri\":\"soundcloud:tracks:1\"}"),
                                  std::string("{\"uri\":\"soundcloud:tracks:1\"}"), oversized}) {
    // The file kept aside in the previous round is removed, so the check below sees only what this
    // round creates.
    std::filesystem::remove(aside);
    write_all(path, text);
    EXPECT_TRUE(read_bookmarks_file(path).damaged) << text.substr(0, 40);
    // Checking never touches it; the first save moves it aside whole.
    EXPECT_TRUE(apply_favorite(path, favorite(track(1), true), false).ok());
    EXPECT_FALSE(std::filesystem::exists(aside));
    auto outcome = apply_favorite(path, favorite(track(2), true), true);
    EXPECT_TRUE(outcome.ok());
    EXPECT_TRUE(outcome->saved);
    EXPECT_EQ(read_all(aside), text) << text.substr(0, 40);
    auto list = load_bookmarks_from(path);
    // Track 1 stood in most of the damaged texts but is not carried over: the new list starts from
    // empty and holds only track 2.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["uri"], track(2));
  }
  // Nothing to keep: no file, a readable list (even one with entries dropped on load).
  std::filesystem::remove(aside);
  std::filesystem::remove(path);
  EXPECT_FALSE(read_bookmarks_file(path).damaged);
  ASSERT_TRUE(apply_favorite(path, favorite(track(3), true), true).ok());
  // The playlist entry is dropped on load, yet the text is a valid array, so the file counts as
  // readable and the next save replaces it directly.
  write_all(path, R"([{"uri":"soundcloud:playlists:1"},{"uri":"soundcloud:tracks:4"}])");
  EXPECT_FALSE(read_bookmarks_file(path).damaged);
  ASSERT_TRUE(apply_favorite(path, favorite(track(5), true), true).ok());
  EXPECT_FALSE(std::filesystem::exists(aside));
  // Track 4 from the file and the newly saved track 5.
  EXPECT_EQ(load_bookmarks_from(path).size(), 2u);
}

TEST(Bookmarks, SaveThatWouldPassTheReadLimitIsRefused) {
  // Bookmarks with long texts that JSON escapes six bytes a character: about 18 KiB each.
  ScratchDir dir;
  const std::string path = dir.path() + "/bookmarks.json";
  // Six texts of 500 characters at six bytes each make 18000 bytes a bookmark. 2097152 / 18000 is
  // about 116, so the refusal must come within the loop from 101 to 130.
  const std::string wide(kMaxBookmarkTextChars, '\x01');
  auto big = [&](int n) {
    return favorite(track(n), true, {{"title", wide}, {"artist", wide}, {"album", wide}, {"cover", wide},
                                     {"permalink", wide}, {"uploader", wide}});
  };
  std::vector<json> start;
  for (int i = 1; i <= 100; ++i) start.push_back(bookmark_from_command(big(i), track(i)));
  // A hundred of them take about 1.8 MB, still under the limit, so a single save can write them
  // all.
  ASSERT_TRUE(save_bookmarks(path, start).ok());
  size_t saved = start.size();
  bool refused = false;
  for (int i = 101; i <= 130 && !refused; ++i) {
    const std::string before = read_all(path);
    auto outcome = apply_favorite(path, big(i), true);
    if (!outcome.ok()) {
      EXPECT_EQ(outcome.reason(), "bookmarks_full");
      EXPECT_EQ(read_all(path), before);
      refused = true;
    } else {
      ++saved;
    }
    // Reading back after each round, refused or not, shows that the file never became one the
    // reader takes for an empty list.
    ASSERT_EQ(load_bookmarks_from(path).size(), saved) << "after bookmark " << i;
    EXPECT_LE(std::filesystem::file_size(path), kMaxBookmarksFileBytes);
  }
  // Without this the test would also pass if the loop ended before the limit was ever reached.
  EXPECT_TRUE(refused);
  // Removing one still works, and a small one fits again in the room it leaves.
  EXPECT_TRUE(apply_favorite(path, favorite(track(1), false), true).ok());
  EXPECT_TRUE(apply_favorite(path, favorite(track(999), true), true).ok());
  // One bookmark left and one came, so the count is the one from before the refusal.
  EXPECT_EQ(load_bookmarks_from(path).size(), saved);
}

TEST(Bookmarks, Failures) {
  ScratchDir dir;
  const std::string path = dir.path() + "/bookmarks.json";
  // Two strings that are not track uris and two values that are not strings; saving and checking
  // refuse them alike.
  for (json uri : {json("soundcloud:playlists:1"), json("soundcloud:tracks:"), json(1), json(nullptr)}) {
    json command = {{"cmd", "favorite"}, {"uri", uri}, {"saved", true}};
    EXPECT_EQ(apply_favorite(path, command, true).reason(), "track_invalid") << uri.dump();
    EXPECT_EQ(apply_favorite(path, command, false).reason(), "track_invalid") << uri.dump();
  }
  EXPECT_EQ(apply_favorite(path, json{{"cmd", "favorite"}}, true).reason(), "track_invalid");
  // The uri is checked before the file is read or written, so none of these commands created one.
  EXPECT_FALSE(std::filesystem::exists(path));

  // No bookmarks path: check answers, favorite fails.
  auto check = apply_favorite(std::nullopt, favorite(track(1), true), false);
  // Without a path the list reads as empty, which is a valid answer to a check; only the write
  // needs a path.
  EXPECT_TRUE(check.ok());
  EXPECT_FALSE(check->saved);
  EXPECT_EQ(apply_favorite(std::nullopt, favorite(track(1), true), true).reason(), "credentials_save_failed");

  // A directory that does not exist, and a target that is a directory: the save fails, nothing changes.
  EXPECT_EQ(apply_favorite(dir.path() + "/missing/bookmarks.json", favorite(track(1), true), true).reason(),
            "credentials_save_failed");
  // A directory is not a regular file, so it does not count as damaged and is not renamed aside;
  // the failure comes from the save itself.
  std::filesystem::create_directory(dir.path() + "/taken.json");
  EXPECT_EQ(apply_favorite(dir.path() + "/taken.json", favorite(track(1), true), true).reason(),
            "credentials_save_failed");
}

TEST(Bookmarks, CheckNeverWrites) {
  ScratchDir dir;
  const std::string path = dir.path() + "/bookmarks.json";
  write_all(path, "[{\"uri\":\"soundcloud:tracks:1\"}] damaged");
  auto outcome = apply_favorite(path, favorite(track(1), true), false);
  EXPECT_TRUE(outcome.ok());
  // The text mentions track 1, but text after the array makes the whole file unreadable, so
  // nothing in it counts as saved.
  EXPECT_FALSE(outcome->saved);
  EXPECT_EQ(read_all(path), "[{\"uri\":\"soundcloud:tracks:1\"}] damaged");
  write_all(path, file_of(3));
  // The command says "saved" false and the answer is still true: a check ignores that member and
  // reports what the file holds.
  EXPECT_TRUE(apply_favorite(path, favorite(track(2), false), false)->saved);
}

TEST(Bookmarks, CutCountsCharacters) {
  EXPECT_EQ(cut_to_chars("abc", 2), "ab");
  // A limit equal to the length cuts nothing, since no fourth character arrives to trigger the
  // cut.
  EXPECT_EQ(cut_to_chars("abc", 3), "abc");
  // Four bytes form one character, so the cut falls before the "x" and not inside the sequence.
  EXPECT_EQ(cut_to_chars("\xF0\x9F\x8E\xB5x", 1), "\xF0\x9F\x8E\xB5");
  EXPECT_EQ(cut_to_chars("", 0), "");
}
