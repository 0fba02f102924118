/*
 * Checks the recognition of image signatures, the temporary names and the permissions of saved
 * files. The first two are plain calls; the last writes into a scratch directory under a changed
 * umask and reads the modes back with stat.
 */
#include "extras/cover.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "extras/saved_file.h"
#include "test_support.h"

using namespace vel::soundcloud;

TEST(Cover, ImageSignatures) {
  using namespace std::string_literals;
  // The bodies are std::string literals with the s suffix, which keeps the zero bytes in the RIFF
  // case; a plain C string would end at the first one.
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
  // Cover art and lyrics: the whole name plus ".writing", so "now.jpg" and "now.lrc" (or "now" and
  // "now.lrc") never share a temporary file. The bookmarks keep their own name.
  struct Case {
    const char* target;
    SavedFileKind kind;
    const char* tmp;
  } cases[] = {
      {"/tmp/now.jpg", SavedFileKind::shared, "/tmp/now.jpg.writing"},
      {"/tmp/now.lrc", SavedFileKind::shared, "/tmp/now.lrc.writing"},
      {"/tmp/now", SavedFileKind::shared, "/tmp/now.writing"},
      {"a.b/cover.tar.gz", SavedFileKind::shared, "a.b/cover.tar.gz.writing"},
      {"lyrics.txt", SavedFileKind::shared, "lyrics.txt.writing"},
      {"/c/bookmarks.json", SavedFileKind::owner_only, "/c/bookmarks.writing"},
      {"bookmarks.json", SavedFileKind::owner_only, "bookmarks.writing"},
  };
  for (const auto& c : cases) EXPECT_EQ(writing_path(c.target, c.kind), c.tmp) << c.target;
}

TEST(Cover, SavedFilesTakeTheUmaskOrOwnerOnlyMode) {
  vel::soundcloud::testing_support::ScratchDir dir;
  // The umask belongs to the whole process, so the old value is kept and put back once the files
  // are written.
  const mode_t old = ::umask(027);
  EXPECT_EQ(current_umask(), 027u);
  const std::string shared = dir.path() + "/cover.jpg";
  ASSERT_TRUE(save_service_file(shared, "\xFF\xD8\xFF", SavedFileKind::shared));
  ASSERT_TRUE(save_service_file(shared, "\xFF\xD8\xFF!", SavedFileKind::shared));  // replaces
  const std::string owner = dir.path() + "/bookmarks.json";
  ASSERT_TRUE(save_service_file(owner, "[]", SavedFileKind::owner_only));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  // 0666 without the bits of 027 leaves 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Four bytes are those of the second save; the first wrote three.
  EXPECT_EQ(st.st_size, 4);
  ASSERT_EQ(::stat(owner.c_str(), &st), 0);
  // The same umask would have given 0640 here too, so 0600 comes from the kind of file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A save does not create a missing directory; it returns false.
  EXPECT_FALSE(save_service_file(dir.path() + "/none/cover.jpg", "x", SavedFileKind::shared));
}
