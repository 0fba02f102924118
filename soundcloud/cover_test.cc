/*
 * Checks that cover images are recognised by their leading bytes and that the temporary name is
 * derived from the target path, all through plain calls that need no file.
 */
#include "cover.h"

#include <gtest/gtest.h>

#include <string>

#include "saved_file.h"

using namespace vel::soundcloud;

TEST(Cover, ImageSignatures) {
  using namespace std::string_literals;
  struct Case {
    std::string body;
    bool image;
  } cases[] = {
      {"\xFF\xD8\xFF"s, true},
      {"\xFF\xD8\xFF\xE0rest"s, true},
      {"\xFF\xD8"s, false},
      {"\x89PNG\r\n\x1A\n"s, true},
      {"\x89PNG\r\n\x1A"s, false},
      {"\x89PNG\n\r\x1A\n"s, false},
      {"GIF89a"s, false},
      {"RIFF\0\0\0\0WEBP"s, false},
      {"<html>"s, false},
      {""s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cover_image(c.body), c.image) << c.body.size();
}

TEST(Cover, WritingPath) {
  EXPECT_EQ(writing_path("/tmp/cover.jpg"), "/tmp/cover.writing");
  EXPECT_EQ(writing_path("lyrics.txt"), "lyrics.writing");
  EXPECT_EQ(writing_path("/tmp/cover"), "/tmp/cover.writing");
  // The last extension alone gives way to ".writing": "cover.tar.gz" keeps its ".tar".
  EXPECT_EQ(writing_path("a.b/cover.tar.gz"), "a.b/cover.tar.writing");
}
