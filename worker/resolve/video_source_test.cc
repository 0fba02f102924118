/*
 * Checks which spellings of a link give an id and that links to one video then share one key.
 */
#include "resolve/video_source.h"

#include <gtest/gtest.h>

namespace mvw {
namespace {

// An empty `id` marks an input that must be refused. The last row's lone "%" is a bad escape, so
// the parser drops the whole `v` pair, and the path "watch" is one part where two are needed. The
// /mnt path parses as a relative reference and stops at the scheme check.
TEST(YoutubeID, Table) {
  struct Case {
    const char* in;
    const char* id;
  } cases[] = {
      {"youtube:dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"youtube:a-b_c-d_e-f", "a-b_c-d_e-f"},
      {"youtube:dQw4w9WgXc", ""},
      {"youtube:dQw4w9WgXcQQ", ""},
      {"youtube:dQw4w9WgXc!", ""},
      // The "youtube:" form is tested on its own and never read as a URL.
      {"youtube:https://youtu.be/dQw4w9WgXcQ", ""},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"HTTPS://WWW.YOUTUBE.COM/watch?v=dQw4w9WgXcQ&list=PL1&t=30", "dQw4w9WgXcQ"},
      {"https://youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://m.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://music.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com:443/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&v=other", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?v=short", ""},
      {"https://www.youtube.com/shorts/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/embed/dQw4w9WgXcQ/", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?v=&x=1", ""},
      {"https://www.youtube.com/shorts/dQw4w9WgXcQ/extra", ""},
      {"https://www.youtube.com/live/dQw4w9WgXcQ", ""},
      {"https://youtu.be/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtu.be/dQw4w9WgXcQ/", "dQw4w9WgXcQ"},
      {"https://www.youtu.be/dQw4w9WgXcQ?t=5", "dQw4w9WgXcQ"},
      {"http://www.youtube.com/watch?v=dQw4w9WgXcQ", ""},
      {"http://youtu.be/dQw4w9WgXcQ", ""},
      {"https://example.com/watch?v=dQw4w9WgXcQ", ""},
      {"https://www.youtube.com.evil/watch?v=dQw4w9WgXcQ", ""},
      {"/mnt/SDCARD/v.mp4", ""},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ%", ""},
  };
  // The streamed input names the failing row, and EXPECT lets the rest run.
  for (const auto& c : cases) EXPECT_EQ(youtubeID(c.in), c.id) << c.in;
}

TEST(SourceKey, LinksToOneVideoShareAKey) {
  EXPECT_EQ(sourceKey("https://youtu.be/dQw4w9WgXcQ"), "youtube:dQw4w9WgXcQ");
  EXPECT_EQ(sourceKey("https://www.youtube.com/watch?v=dQw4w9WgXcQ"), "youtube:dQw4w9WgXcQ");
  EXPECT_EQ(sourceKey("youtube:dQw4w9WgXcQ"), "youtube:dQw4w9WgXcQ");
  // The leading space ends the scheme scan at once, and the colon before the first "/" then makes
  // the parse fail, so the text comes back untouched, space included.
  EXPECT_EQ(sourceKey(" https://Example.com/V.mp4"), " https://Example.com/V.mp4");
}

}  // namespace
}  // namespace mvw
