/*
 * Exercises replace_file against a real directory, checking the returned text, the target's
 * contents and what remains at the temporary name. The fixture makes a fresh directory for each
 * test and removes it afterwards, so fixed file names cannot collide between runs. The cases go
 * from plain replacement through obstacles at the temporary name and failures of open and rename
 * to a reader thread racing 500 replacements.
 */
#include "atomic_file.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

namespace vel {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/atomic-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir;
};

TEST_F(AtomicFileTest, ReplacesWholeAndEmptiesALeftoverTemporaryFile) {
  const std::string target = dir + "/control", tmp = dir + "/control.tmp";
  {
    // Longer than the new line, so writing over it without discarding it would leave a stale tail
    // that the content check catches.
    std::ofstream leftover(tmp);
    leftover << "a much longer leftover text than the new line\n";
  }
  EXPECT_EQ(replace_file(target, tmp, "1 state\n"), "");
  EXPECT_EQ(read(target), "1 state\n");
  EXPECT_FALSE(fs::exists(tmp));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(replace_file(target, tmp, "2 state\n", {.mode = 0600, .sync = true}), "");
  EXPECT_EQ(read(target), "2 state\n");
}

TEST_F(AtomicFileTest, LinkPlantedAtTheTemporaryNameRedirectsNothing) {
  const std::string target = dir + "/cover.jpg", tmp = dir + "/cover.jpg.writing";
  const std::string victim = dir + "/victim", missing = dir + "/created-through-link";
  // Following the first link would overwrite an existing file; following the second, which
  // dangles, would create one.
  for (const std::string& link_to : {victim, missing}) {
    {
      std::ofstream out(victim);
      out << "untouched";
    }
    fs::remove(tmp);
    fs::create_symlink(link_to, tmp);
    EXPECT_EQ(replace_file(target, tmp, "image"), "") << link_to;
    EXPECT_EQ(read(target), "image");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read(victim), "untouched") << link_to;
    EXPECT_FALSE(fs::exists(missing)) << link_to;
    // symlink_status looks at the link itself; plain exists would follow a dangling link and
    // report nothing there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  }
}

TEST_F(AtomicFileTest, MissingDirectoryNamesTheFileAndLeavesNothing) {
  // TearDown still works afterwards, since remove_all on a missing path is no error.
  fs::remove_all(dir);
  const std::string err = replace_file(dir + "/control", dir + "/control.tmp", "x");
  EXPECT_EQ(err, "open " + dir + "/control.tmp: no such file or directory");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(AtomicFileTest, FailedRenameKeepsTheOldTarget) {
  // A directory in the target's place cannot be replaced by a file.
  fs::create_directory(dir + "/control");
  fs::create_directory(dir + "/control/inner");
  const std::string err = replace_file(dir + "/control", dir + "/control.tmp", "x");
  EXPECT_NE(err.find("rename " + dir + "/control.tmp " + dir + "/control: "), std::string::npos) << err;
  EXPECT_TRUE(fs::is_directory(dir + "/control"));
  EXPECT_FALSE(fs::exists(dir + "/control.tmp"));
}

TEST_F(AtomicFileTest, ReaderSeesOnlyWholeLines) {
  const std::string target = dir + "/status", tmp = dir + "/status.tmp";
  const std::string a(3000, 'a'), b(5000, 'b');
  // The target must exist before the reader starts: a failed open reads as an empty string, which
  // would count as bad.
  ASSERT_EQ(replace_file(target, tmp, a), "");
  std::atomic<bool> stop_reader{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop_reader) {
      const std::string got = read(target);
      if (got != a && got != b) bad++;
    }
  });
  for (int i = 0; i < 500; ++i) ASSERT_EQ(replace_file(target, tmp, i % 2 ? a : b), "");
  stop_reader = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace vel
