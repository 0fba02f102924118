/*
 * Tests the catalog commands from the reading of the JSON to the finished event. The first groups
 * call the pure functions with tables of inputs and expected reasons or values. The CatalogRun
 * fixture drives the whole path with a shell script in place of yt-dlp. That script logs the URL
 * it receives, so the number of log lines is the number of extractor runs, which is how cache hits
 * and early refusals are told apart from real runs.
 */
#include "catalog/catalog_query.h"

#include <gtest/gtest.h>

#include <fstream>

#include "catalog/url.h"
#include "test_support.h"

using namespace std::chrono_literals;
using namespace vel::soundcloud;
using namespace vel::soundcloud::testing_support;

namespace {

Result<CatalogRequest> read(json command) { return read_catalog_request(command); }

// A file that does not exist gives no lines, so a log that was never written counts as zero runs.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// 2147483640 is the last whole page below 2^31; 2147483660 is a multiple of 20 but too large.
// Strings, fractions, negatives and null count as 0 and are accepted as the first page. 40.0 is
// among them, since the JSON library stores it as a floating-point number.
TEST(CatalogRequest, OffsetRules) {
  struct Case {
    json offset;
    const char* reason;  // "" when accepted
    uint64_t value;
  } cases[] = {
      {40, "", 40},           {30, "page_invalid", 0},        {2147483640ULL, "", 2147483640ULL},
      {2147483660ULL, "page_invalid", 0}, {2147483648ULL, "page_invalid", 0},
      {"40", "", 0},          {20.5, "", 0},                  {-20, "", 0},
      {40.0, "", 0},          {nullptr, "", 0},
  };
  for (const auto& c : cases) {
    auto r = read(json{{"cmd", "search"}, {"offset", c.offset}});
    EXPECT_EQ(r.reason(), c.reason) << c.offset.dump();
    // The request is read only after success, because a failed Result has no request to look at.
    if (r.reason().empty()) {
      EXPECT_EQ(r->offset, c.value) << c.offset.dump();
    }
  }
  // A "cmd" of the wrong type and a command that is not an object give the same reason.
  EXPECT_EQ(read(json{{"cmd", 7}}).reason(), "command_invalid");
  EXPECT_EQ(read(json::array()).reason(), "command_invalid");
}

// For "playlist_tracks" 500 is cut to 100, while "x" and -5 first read as 0 and are then raised to
// 1. The other kinds keep 20 whatever they ask for.
TEST(CatalogRequest, LimitOnlyForPlaylistTracks) {
  struct Case {
    const char* cmd;
    json limit;  // discarded: no "limit"
    uint32_t value;
  } cases[] = {
      {"playlist_tracks", 0, 1},     {"playlist_tracks", 500, 100}, {"playlist_tracks", json::value_t::discarded, 20},
      {"playlist_tracks", 37, 37},   {"playlist_tracks", "x", 1},   {"playlist_tracks", -5, 1},
      {"search", 50, 20},            {"search_playlists", 5, 20},   {"resolve", 1, 20},
  };
  for (const auto& c : cases) {
    json command = {{"cmd", c.cmd}};
    // The discarded value marks the case in which the key is left out altogether, which differs
    // from a null or a 0.
    if (!c.limit.is_discarded()) command["limit"] = c.limit;
    EXPECT_EQ(read(command)->limit, c.value) << command.dump();
  }
}

TEST(CatalogRequest, OtherValuesAndCacheKey) {
  // The id is a number here, so it must be read as an empty text.
  auto r = read(json{{"cmd", "search"}, {"query", "a b"}, {"id", 5}, {"offset", 20}, {"request_id", {{"x", 1}}},
                     {"refresh", true}});
  ASSERT_EQ(r.reason(), "");
  EXPECT_EQ(r->query, "a b");
  EXPECT_EQ(r->id, "");
  EXPECT_EQ(r->request_id, (json{{"x", 1}}));
  EXPECT_TRUE(r->refresh);
  // The parts are 6:search, 3:a b, 0: for the empty id, 2:20 for the offset and 2:20 for the
  // limit.
  EXPECT_EQ(r->cache_key(), "6:search3:a b0:2:202:20");
  // Texts that hold the characters a separator would use still give keys of their own.
  auto key = [](json command) { return read(command)->cache_key(); };
  // Joined with line breaks, both requests would read "a", "b" and an empty line, and so would
  // collide.
  EXPECT_NE(key({{"cmd", "search"}, {"query", "a\nb"}}), key({{"cmd", "search"}, {"query", "a"}, {"id", "b\n"}}));
  // The lengths decide: the first key goes on with 3:1:a and 0:, the second with 1:1 and 1:a.
  EXPECT_NE(key({{"cmd", "search"}, {"query", "1:a"}}), key({{"cmd", "search"}, {"query", "1"}, {"id", "a"}}));
  // Here the text of the query imitates an offset that follows it.
  EXPECT_NE(key({{"cmd", "search"}, {"query", "a"}, {"offset", 20}}),
            key({{"cmd", "search"}, {"query", "a\n20"}}));
  EXPECT_FALSE(read(json{{"cmd", "search"}, {"refresh", "true"}})->refresh);
  EXPECT_TRUE(read(json{{"cmd", "search"}})->request_id.is_null());
}

// Pins the form encoding byte by byte: a space becomes "+", "~" becomes %7E, and "*", "-", "." and
// "_" stay as they are. The empty values are still written, so the four pairs keep their places.
TEST(ExtractorUrl, FormEncodedPairsInOrder) {
  auto url = extractor_url("search", "AC/DC & friends ~*-._", "", 40, 20);
  EXPECT_EQ(url.reason(), "");
  EXPECT_EQ(*url,
            "velsoundcloud:search?query=AC%2FDC+%26+friends+%7E*-._&resource=&offset=40&limit=20");
  // Each byte of a UTF-8 sequence is escaped on its own.
  EXPECT_EQ(*extractor_url("search", "\xC3\xA9", "", 0, 20),
            "velsoundcloud:search?query=%C3%A9&resource=&offset=0&limit=20");
  // Only the digits of the id go into the resource, without the prefix.
  EXPECT_EQ(*extractor_url("play", "", "soundcloud:tracks:123", 0, 20),
            "velsoundcloud:play?query=&resource=123&offset=0&limit=20");
  EXPECT_EQ(*extractor_url("playlist_tracks", "", "soundcloud:playlists:9", 0, 100),
            "velsoundcloud:playlist_tracks?query=&resource=9&offset=0&limit=100");
}

TEST(ExtractorUrl, ResolveHandsOnTheLinkAsChecked) {
  // The plug-in parses the link again with another parser: it gets the serialised form of what the
  // allow-list accepted, never the raw text.
  struct Case {
    const char* query;
    const char* link;
  } cases[] = {
      {"HTTPS://SoundCloud.com:443/a", "https://soundcloud.com/a"},
      {"https://soundcloud.com\\@evil.com/x", "https://soundcloud.com/@evil.com/x"},
      {"https://soundcloud.com\\evil.com", "https://soundcloud.com/evil.com"},
      {" https://soundcloud.com/a\tb ", "https://soundcloud.com/ab"},
      {"https://soundcloud.com/a b?x=\"1\"#frag", "https://soundcloud.com/a%20b?x=%221%22#frag"},
  };
  for (const auto& c : cases) {
    auto url = extractor_url("resolve", c.query, "", 0, 20);
    ASSERT_EQ(url.reason(), "") << c.query;
    // The expected text is built with the same encoder as the result, so this test is about the
    // link alone; the encoding itself is pinned in the test above.
    EXPECT_EQ(*url, "velsoundcloud:resolve?" + form_urlencode_pairs({{"query", c.link}, {"resource", ""},
                                                                       {"offset", "0"}, {"limit", "20"}}))
        << c.query;
  }
}

// Each case breaks one rule and is otherwise acceptable, so the reason shows which check refused
// it. The query limit also holds for "play", which needs no query, and a resource of 33 digits is
// too long.
TEST(ExtractorUrl, Refusals) {
  struct Case {
    const char* kind;
    std::string query, id;
    uint64_t offset, limit;
    const char* reason;
  } cases[] = {
      {"search", "", "", 0, 0, "page_invalid"},
      {"search", "", "", 0, 101, "page_invalid"},
      {"search", "", "", 10, 20, "page_invalid"},
      {"search", "", "", 2147483660ULL, 20, "page_invalid"},
      {"play", "", "soundcloud:playlists:1", 0, 20, "track_invalid"},
      {"play", "", "soundcloud:tracks:", 0, 20, "track_invalid"},
      {"play", "", "soundcloud:tracks:1a", 0, 20, "track_invalid"},
      {"playlist_tracks", "", "soundcloud:tracks:1", 0, 20, "track_invalid"},
      {"playlist_tracks", "", "soundcloud:playlists:" + std::string(33, '1'), 0, 20, "track_invalid"},
      {"resolve", "http://soundcloud.com/a", "", 0, 20, "link_invalid"},
      {"resolve", "https://user@soundcloud.com/a", "", 0, 20, "link_invalid"},
      {"resolve", "https://example.com/a", "", 0, 20, "link_invalid"},
      {"resolve", "https://soundcloud.com:8443/a", "", 0, 20, "link_invalid"},
      {"resolve", "soundcloud.com/a", "", 0, 20, "link_invalid"},
      {"resolve", "https://soundcloud.com/" + std::string(478, 'a'), "", 0, 20, "link_invalid"},  // 501 bytes
      {"search", std::string(501, 'q'), "", 0, 20, "query_invalid"},
      {"play", std::string(501, 'q'), "soundcloud:tracks:1", 0, 20, "query_invalid"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extractor_url(c.kind, c.query, c.id, c.offset, c.limit).reason(), c.reason) << c.kind << " " << c.query;
  // The byte limit is inclusive: 500 pass, and 501 are refused above. The link prefix has 23
  // bytes, so 477 more make exactly 500.
  EXPECT_EQ(extractor_url("search", std::string(500, 'q'), "", 0, 20).reason(), "");
  EXPECT_EQ(extractor_url("resolve", "https://soundcloud.com/" + std::string(477, 'a'), "", 0, 20).reason(), "");
  EXPECT_EQ(extractor_url("resolve", "https://on.soundcloud.com/x", "", 0, 20).reason(), "");
}

TEST(ExtractorArguments, TwentyOneInOrder) {
  // The byte FF cannot occur in UTF-8 and must arrive as the replacement character, bytes EF BF
  // BD.
  ServiceConfig config{"/y", "plug\xFFins", "cache"};
  auto args = extractor_arguments(config, "velsoundcloud:search?q");
  std::vector<std::string> want = {"--ignore-config", "--no-plugin-dirs", "--plugin-dirs", "plug\xEF\xBF\xBDins",
                                   "--cache-dir", "cache", "--no-warnings", "--no-progress", "--socket-timeout",
                                   "12", "--retries", "1", "--extractor-retries", "1", "--extractor-args",
                                   "soundcloud:formats=hls_aac,hls_mp3", "--skip-download", "--flat-playlist",
                                   "--dump-single-json", "--", "velsoundcloud:search?q"};
  // Whole vectors are compared, so an added, missing or moved argument fails the test.
  EXPECT_EQ(args, want);
}

TEST(ResultsEvent, FieldsFromThePluginAnswer) {
  CatalogRequest request;
  request.kind = "search";
  request.offset = 20;
  request.request_id = "r1";
  // The entry with id "x" yields no item, and the one with id "1" gets the default texts. The
  // "tracks" of the plug-in replaces the request's "search".
  auto event = results_event(request, json::parse(R"({"entries":[{"id":"1"},{"id":"x"}],"vel_kind":"tracks",
      "vel_next_offset":40,"vel_total":"many","vel_has_next":true})"));
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(*event, json::parse(R"({"event":"results","kind":"tracks","request_id":"r1","offset":20,
      "next_offset":40,"total":"many","has_next":true,"items":[{"id":"soundcloud:tracks:1",
      "uri":"soundcloud:tracks:1","title":"Untitled","artist":"SoundCloud","album":"SoundCloud \u00b7 SoundCloud",
      "uploader":"SoundCloud","cover":"","permalink":"","duration_ms":0}]})"));

  // The request still has offset 20 and limit 20, so each unusable next offset gives 40, even the
  // string "60". Only the explicit 0 is kept. A has_next of 1 or "true" counts as false, because
  // only the JSON value true is accepted.
  struct Case {
    const char* answer;
    json next_offset, kind, total, has_next;
  } cases[] = {
      {R"({"entries":[]})", 40, "search", nullptr, false},
      {R"({"entries":[],"vel_next_offset":40.0,"vel_kind":5,"vel_has_next":1})", 40, "search", nullptr, false},
      {R"({"entries":[],"vel_next_offset":"60","vel_total":12,"vel_has_next":"true"})", 40, "search", 12, false},
      {R"({"entries":[],"vel_next_offset":-20})", 40, "search", nullptr, false},
      {R"({"entries":[],"vel_next_offset":0})", 0, "search", nullptr, false},
  };
  for (const auto& c : cases) {
    auto e = results_event(request, json::parse(c.answer));
    ASSERT_TRUE(e.ok()) << c.answer;
    EXPECT_EQ((*e)["next_offset"], c.next_offset) << c.answer;
    EXPECT_EQ((*e)["kind"], c.kind) << c.answer;
    EXPECT_EQ((*e)["total"], c.total) << c.answer;
    EXPECT_EQ((*e)["has_next"], c.has_next) << c.answer;
  }
}

// The top level must be an object and "entries" an array: an empty array alone, an object as
// "entries", a missing member and a bare string all fail alike.
TEST(ResultsEvent, ShapeFailures) {
  CatalogRequest request;
  request.kind = "search";
  for (const char* answer : {R"([])", R"({"entries":{}})", R"({})", R"("x")"})
    EXPECT_EQ(results_event(request, json::parse(answer)).reason(), "api_invalid_json") << answer;
  // 21 members with a single track among them show that the limit applies to the raw array, not to
  // the items made from it.
  json many = {{"entries", json::array()}};
  for (int i = 0; i < 21; ++i) many["entries"].push_back(i == 0 ? json{{"id", "1"}} : json("skipped"));
  EXPECT_EQ(results_event(request, many).reason(), "response_too_large");
  // Removing one member leaves 20, exactly the default limit, which is still accepted.
  many["entries"].erase(0);
  EXPECT_TRUE(results_event(request, many).ok());
}

// 45 bookmarks make pages of 20, 20 and 5, and offset 60 lies past the end. At offset 40 the next
// page would start at 60, beyond the 45, so has_next is false.
TEST(SavedTracks, PagesOfTwenty) {
  std::vector<json> bookmarks;
  for (int i = 0; i < 45; ++i) bookmarks.push_back(json{{"uri", "soundcloud:tracks:" + std::to_string(i)}});
  CatalogRequest request;
  request.kind = "saved_tracks";
  struct Case {
    uint64_t offset;
    size_t items;
    bool has_next;
  } cases[] = {{0, 20, true}, {20, 20, true}, {40, 5, false}, {60, 0, false}};
  for (const auto& c : cases) {
    request.offset = c.offset;
    json event = saved_tracks_event(request, bookmarks);
    EXPECT_EQ(event["items"].size(), c.items);
    // The next offset advances by a page even when nothing follows; has_next is what tells the
    // client to stop.
    EXPECT_EQ(event["next_offset"], c.offset + 20);
    EXPECT_EQ(event["has_next"], c.has_next);
    // Unlike the event made from an extractor answer, this one has no "total" member at all.
    EXPECT_FALSE(event.contains("total"));
    if (c.items) {
      EXPECT_EQ(event["items"][0]["uri"], "soundcloud:tracks:" + std::to_string(c.offset));
    }
  }
}

// Runs whole commands against the scripted program. The requests of one test share the cache, the
// configuration and the log, so the run counts in a test add up; the next test gets a new fixture
// and starts from nothing.
class CatalogRun : public ::testing::Test {
 protected:
  // A stand-in yt-dlp that logs its last argument and prints `answer`.
  void script(const std::string& answer) {
    // The temporary stream is closed at the end of this statement, so the answer is on disk before
    // a request can start the script.
    std::ofstream(dir.path() + "/answer.json") << answer;
    // The loop leaves the last argument, the extractor URL, in the variable. The log is appended
    // to, so calling script again changes the answer but keeps the earlier lines.
    config->ytdlp_path = dir.script(
        "ytdlp", "for a; do last=$a; done; echo \"$last\" >> " + log() + "; cat " + dir.path() + "/answer.json");
  }
  std::string log() const { return dir.path() + "/runs.log"; }
  Result<json> request(json command) {
    return run_on(runtime, run_catalog_request(std::move(command), config, cache, 10s));
  }

  Runtime runtime;
  ScratchDir dir;
  // Not const here, so that a test can change the program path between requests; the code under
  // test receives it as const.
  std::shared_ptr<ServiceConfig> config = std::make_shared<ServiceConfig>();
  std::shared_ptr<CatalogCache> cache = std::make_shared<CatalogCache>();
};

TEST_F(CatalogRun, RepeatedPageComesFromTheCache) {
  script(R"({"entries":[{"id":"1","title":"A"}],"vel_total":1})");
  auto first = request(json{{"cmd", "search"}, {"query", "a"}, {"request_id", 1}});
  ASSERT_TRUE(first.ok()) << first.reason();
  auto second = request(json{{"cmd", "search"}, {"query", "a"}, {"request_id", "two"}});
  ASSERT_TRUE(second.ok());
  // Two requests but one run: the differing request_id does not take part in the key.
  EXPECT_EQ(lines_of(log()).size(), 1u);
  EXPECT_EQ((*second)["request_id"], "two");
  // Once the ids are removed, the cached event must equal the first one in every member.
  json a = *first, b = *second;
  a.erase("request_id");
  b.erase("request_id");
  EXPECT_EQ(a, b);
  // Without a request_id the copy says null.
  EXPECT_TRUE((*request(json{{"cmd", "search"}, {"query", "a"}}))["request_id"].is_null());

  // Another page, kind or query misses; refresh runs again and drops the rest.
  (void)request(json{{"cmd", "search"}, {"query", "a"}, {"offset", 20}});
  (void)request(json{{"cmd", "search_playlists"}, {"query", "a"}});
  // The request without an id was a hit, so only the new page and the new kind added to the first
  // run.
  EXPECT_EQ(lines_of(log()).size(), 3u);
  (void)request(json{{"cmd", "search"}, {"query", "a"}, {"refresh", true}});
  EXPECT_EQ(lines_of(log()).size(), 4u);
  // Three pages were stored before the refresh; only the one just fetched remains.
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(lines_of(log()).back(), "velsoundcloud:search?query=a&resource=&offset=0&limit=20");
}

// The same command is sent three times with different bad answers. If a failure were stored, the
// second or third request would not reach the script and the count would stay below three.
TEST_F(CatalogRun, FailuresAreNotCached) {
  script(R"({"entries":"no"})");
  EXPECT_EQ(request(json{{"cmd", "search"}, {"query", "a"}}).reason(), "api_invalid_json");
  script("not json");
  EXPECT_EQ(request(json{{"cmd", "search"}, {"query", "a"}}).reason(), "api_invalid_json");
  // The brackets are balanced and so valid JSON, but 200 levels are deeper than the parser
  // accepts.
  script(std::string(200, '[') + std::string(200, ']'));
  EXPECT_EQ(request(json{{"cmd", "search"}, {"query", "a"}}).reason(), "api_invalid_json");
  EXPECT_EQ(lines_of(log()).size(), 3u);
  EXPECT_EQ(cache->size(), 0u);
  // Refused before any run.
  EXPECT_EQ(request(json{{"cmd", "search"}, {"offset", 30}}).reason(), "page_invalid");
  EXPECT_EQ(request(json{{"cmd", "playlist_tracks"}, {"id", "x"}}).reason(), "track_invalid");
  // The count has not moved, so the bad offset and the bad id were refused without starting the
  // program.
  EXPECT_EQ(lines_of(log()).size(), 3u);
  // An empty query passes the URL checks, so this request gets as far as the missing program.
  config->ytdlp_path = dir.path() + "/none";
  EXPECT_EQ(request(json{{"cmd", "search"}}).reason(), "extractor_missing");
}

// Playback calls query_extractor without the event step, so an answer that has no "entries" is
// acceptable here.
TEST_F(CatalogRun, QueryExtractorForPlayback) {
  // The spaces and the line break around the object check that surrounding white space is
  // tolerated.
  script(R"( {"id":"5","formats":[]} )" "\n");
  auto result = run_on(runtime, query_extractor(*config, "play", "", "soundcloud:tracks:5", 0, 20, 10s));
  ASSERT_TRUE(result.ok()) << result.reason();
  EXPECT_EQ((*result)["id"], "5");
  EXPECT_EQ(lines_of(log()).back(), "velsoundcloud:play?query=&resource=5&offset=0&limit=20");
}
