/*
 * Checks the lexical helpers on plain strings and the symlink resolver on a real directory tree.
 * The fixture builds a fresh tree for each test and removes it afterwards, and the tests add the
 * links they need.
 */
#include "resolve/local_path.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace mvw {
namespace {

namespace fs = std::filesystem;

TEST(LocalPath, CleanAndRelative) {
  EXPECT_EQ(cleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(cleanPath("/../x"), "/x");
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("a/../../b"), "../b");
  EXPECT_EQ(relativePath("/mnt/SDCARD", "/mnt/SDCARD/Videos/a.mp4"), "Videos/a.mp4");
  EXPECT_EQ(relativePath("/mnt/SDCARD", "/mnt/SDCARD"), ".");
  // A sibling that shares the text prefix must still come out with "..", because callers use that
  // to detect paths outside the base.
  EXPECT_EQ(relativePath("/mnt/SDCARD", "/mnt/SDCARD2/a.mp4"), "../SDCARD2/a.mp4");
  EXPECT_EQ(relativePath("/mnt/SDCARD", "/etc/passwd"), "../../etc/passwd");
  EXPECT_EQ(relativePath("/mnt/SDCARD", "/mnt"), "..");
  EXPECT_EQ(relativePath("/mnt/SDCARD", "/"), "../..");
}

// Expected results are compared with `root` as written, so they hold only where "/tmp" is not
// itself a symbolic link.
class ResolveSymlinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/resolve-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root + "/card/dir");
    fs::create_directories(root + "/outside");
    std::ofstream(root + "/card/dir/v.mp4") << "x";
    std::ofstream(root + "/outside/secret.mp4") << "x";
  }
  void TearDown() override { fs::remove_all(root); }
  std::string resolve(const std::string& p) {
    // Clearing first keeps an earlier failure's text from being taken for this call's.
    err.clear();
    return resolveSymlinks(p, err);
  }
  std::string root, err;
};

TEST_F(ResolveSymlinksTest, FollowsLinksAndDotDot) {
  EXPECT_EQ(resolve(root + "/card/dir/v.mp4"), root + "/card/dir/v.mp4");
  EXPECT_EQ(resolve(root + "/card/dir/../dir/./v.mp4"), root + "/card/dir/v.mp4");
  fs::create_symlink("dir/v.mp4", root + "/card/rel");
  EXPECT_EQ(resolve(root + "/card/rel"), root + "/card/dir/v.mp4");
  fs::create_symlink(root + "/outside", root + "/card/out");
  EXPECT_EQ(resolve(root + "/card/out/secret.mp4"), root + "/outside/secret.mp4");
  // ".." after a link climbs from where the link leads.
  EXPECT_EQ(resolve(root + "/card/out/../card/dir/v.mp4"), root + "/card/dir/v.mp4");
  // Both ".." steps start from the link's own directory, "card/dir", and so end at `root`.
  fs::create_symlink("../../outside/secret.mp4", root + "/card/dir/up");
  EXPECT_EQ(resolve(root + "/card/dir/up"), root + "/outside/secret.mp4");
}

TEST_F(ResolveSymlinksTest, FailuresNameThePath) {
  EXPECT_EQ(resolve(root + "/card/none/v.mp4"), "");
  EXPECT_EQ(err, "lstat " + root + "/card/none: no such file or directory");
  // The walk stops at the regular file before looking up "x", so the text carries no path.
  EXPECT_EQ(resolve(root + "/card/dir/v.mp4/x"), "");
  EXPECT_EQ(err, "not a directory");
  // A link to itself uses up the link limit.
  fs::create_symlink("loop", root + "/card/loop");
  EXPECT_EQ(resolve(root + "/card/loop"), "");
  EXPECT_EQ(err, "too many links");
}

}  // namespace
}  // namespace mvw
