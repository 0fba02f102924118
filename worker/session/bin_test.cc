/*
 * Builds a throwaway directory tree for each test and runs the search over it, changing files
 * between calls to see which path wins. `find` goes through `binIn` with three directories, while
 * the last test enters the tree to reach the fixed relative entries of `bin`.
 */
#include "session/bin.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace mvw {
namespace {

namespace fs = std::filesystem;

class BinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bin-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    for (const char* d : {"/a/", "/b/", "/c/"}) fs::create_directories(root + d);
    dirStrings = {root + "/a/", root + "/b/", root + "/c/"};
    // `dirs` holds pointers into `dirStrings`, which must not change afterwards; a loop by value
    // would leave them dangling.
    for (auto& d : dirStrings) dirs.push_back(d.c_str());
  }
  void TearDown() override { fs::remove_all(root); }
  void file(const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    // chmod sets the exact mode, which the umask does not filter.
    chmod(path.c_str(), mode);
  }
  std::string find(const std::string& name) { return binIn(name, dirs.data(), dirs.size()); }

  std::string root;
  std::vector<std::string> dirStrings;
  std::vector<const char*> dirs;
};

TEST_F(BinTest, FirstRegularFileWithAnExecuteBitWins) {
  EXPECT_EQ(find("tool"), "");
  file(root + "/c/tool", 0755);
  EXPECT_EQ(find("tool"), root + "/c/tool");
  file(root + "/a/tool", 0644);  // no execute bit: passed over
  EXPECT_EQ(find("tool"), root + "/c/tool");
  file(root + "/b/tool", 0601);  // the others' bit is enough
  EXPECT_EQ(find("tool"), root + "/b/tool");
  chmod((root + "/a/tool").c_str(), 0610);
  EXPECT_EQ(find("tool"), root + "/a/tool");
}

TEST_F(BinTest, DirectoriesAndDanglingLinksArePassedOver) {
  fs::create_directory(root + "/a/libvel-mv.so");
  // The mode bits alone would pass here, so only the regular-file test refuses the directory.
  chmod((root + "/a/libvel-mv.so").c_str(), 0755);
  fs::create_symlink(root + "/nowhere", root + "/b/libvel-mv.so");
  EXPECT_EQ(find("libvel-mv.so"), "");
  file(root + "/real", 0700);
  fs::create_symlink(root + "/real", root + "/c/libvel-mv.so");
  EXPECT_EQ(find("libvel-mv.so"), root + "/c/libvel-mv.so");
  EXPECT_TRUE(executable(root + "/c/libvel-mv.so"));
  EXPECT_FALSE(executable(root + "/b/libvel-mv.so"));
}

TEST_F(BinTest, RelativeCandidatesAreReturnedAsBuilt) {
  const auto old = fs::current_path();
  fs::current_path(root);
  fs::create_directories("bin/tg5040");
  file("bin/tg5040/vel-mv-test-tool", 0755);
  file("bin/vel-mv-test-tool", 0755);
  EXPECT_EQ(bin("vel-mv-test-tool"), "bin/tg5040/vel-mv-test-tool");
  fs::remove("bin/tg5040/vel-mv-test-tool");
  EXPECT_EQ(bin("vel-mv-test-tool"), "bin/vel-mv-test-tool");
  // The working directory belongs to the whole process and must be restored before TearDown
  // removes `root`.
  fs::current_path(old);
}

}  // namespace
}  // namespace mvw
