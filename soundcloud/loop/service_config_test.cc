#include "loop/service_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vel::soundcloud;

TEST(ServiceConfig, CacheDirReplacesTheFinalName) {
  struct Case {
    std::string credentials, cache;
  } cases[] = {
      {"credentials.json", "yt-dlp-cache"},
      {"/mnt/SDCARD/App/credentials.json", "/mnt/SDCARD/App/yt-dlp-cache"},
      {"state/creds", "state/yt-dlp-cache"},
      {"a/b/", "a/yt-dlp-cache"},       // a trailing slash still names "b"
      {"a//b", "a/yt-dlp-cache"},
      {"a/./b", "a/yt-dlp-cache"},
      {"/creds.json", "/yt-dlp-cache"},
      // No final name: appended instead.
      {"", "yt-dlp-cache"},
      {"/", "/yt-dlp-cache"},
      {"..", "../yt-dlp-cache"},
      {"a/..", "a/../yt-dlp-cache"},
      {".", "./yt-dlp-cache"},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_dir_for(c.credentials), c.cache) << c.credentials;
}

TEST(ServiceConfig, PcmFdVariableMustNameThree) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {"3", true},          {"+3", true},       {"03", true},        {"0000003", true},
      {nullptr, false},     {"", false},        {"3 ", false},       {" 3", false},
      {"4", false},         {"-3", false},      {"+", false},        {"3.0", false},
      {"0x3", false},       {"4294967299", false},  // would wrap to 3 in 32 bits
      {"\xFF" "3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pcm_fd_variable_names_3(c.value), c.ok) << (c.value ? c.value : "(unset)");
  EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_i32("2147483647"), INT32_MAX);
  EXPECT_EQ(parse_i32("2147483648"), std::nullopt);
  EXPECT_EQ(parse_i32("-2147483649"), std::nullopt);
}

TEST(ServiceConfig, ReadsTheEnvironmentWithDefaults) {
  unsetenv("VEL_SOUNDCLOUD_CREDENTIALS");
  unsetenv("VEL_SOUNDCLOUD_YTDLP");
  unsetenv("VEL_SOUNDCLOUD_PLUGINS");
  auto defaults = config_from_environment();
  EXPECT_EQ(defaults.ytdlp_path, "./bin/tg5040/yt-dlp");
  EXPECT_EQ(defaults.plugin_dir, "./res/soundcloud");
  EXPECT_EQ(defaults.cache_dir, "yt-dlp-cache");

  setenv("VEL_SOUNDCLOUD_CREDENTIALS", "/data/sc/credentials.json", 1);
  setenv("VEL_SOUNDCLOUD_YTDLP", "", 1);  // empty is used unchanged
  setenv("VEL_SOUNDCLOUD_PLUGINS", "/p\xFF", 1);  // raw bytes are fine here
  auto set = config_from_environment();
  EXPECT_EQ(set.ytdlp_path, "");
  EXPECT_EQ(set.plugin_dir, "/p\xFF");
  EXPECT_EQ(set.cache_dir, "/data/sc/yt-dlp-cache");

  setenv("VEL_SOUNDCLOUD_CREDENTIALS", "/data/\xFF/credentials.json", 1);  // not UTF-8: as if unset
  EXPECT_EQ(config_from_environment().cache_dir, "yt-dlp-cache");
  unsetenv("VEL_SOUNDCLOUD_CREDENTIALS");
  unsetenv("VEL_SOUNDCLOUD_YTDLP");
  unsetenv("VEL_SOUNDCLOUD_PLUGINS");
}

TEST(ServiceConfig, BookmarksBesideTheCredentials) {
  unsetenv("VEL_SOUNDCLOUD_CREDENTIALS");
  EXPECT_FALSE(config_from_environment().bookmarks_path);  // the default credentials path does not count
  struct Case {
    const char* credentials;
    const char* bookmarks;
  } cases[] = {
      {"credentials.json", "bookmarks.json"},
      {"/mnt/SDCARD/App/creds.json", "/mnt/SDCARD/App/bookmarks.json"},
      {"", "bookmarks.json"},
      {"/", "/bookmarks.json"},
      {"a/..", "a/../bookmarks.json"},
      {"\xFF", nullptr},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    setenv("VEL_SOUNDCLOUD_CREDENTIALS", c.credentials, 1);
    auto path = config_from_environment().bookmarks_path;
    if (c.bookmarks == nullptr) {
      EXPECT_FALSE(path) << c.credentials;
    } else {
      ASSERT_TRUE(path) << c.credentials;
      EXPECT_EQ(*path, c.bookmarks);
    }
  }
  unsetenv("VEL_SOUNDCLOUD_CREDENTIALS");
}

TEST(ServiceConfig, ReadsTheOtherVariablesOnce) {
  // Text variables that are not UTF-8 count as unset; the CA file's name is kept as set, even empty,
  // so that the client build refuses it.
  struct Case {
    const char* pcm_fd;
    const char* ca;
    const char* cover;
    const char* lyrics;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr},
      {"3", "", "/tmp/now.jpg", "/tmp/now.lrc"},
      {"+3", "/etc/ca\xFF.pem", "/tmp/\xFF.jpg", "/tmp/\xFF.lrc"},
  };
  auto set_or_unset = [](const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set_or_unset("VEL_SOUNDCLOUD_PCM_FD", c.pcm_fd);
    set_or_unset("VEL_SOUNDCLOUD_CA", c.ca);
    set_or_unset("VEL_SOUNDCLOUD_COVER", c.cover);
    set_or_unset("VEL_SOUNDCLOUD_LYRICS", c.lyrics);
    auto config = config_from_environment();
    EXPECT_EQ(config.pcm_fd_is_3, c.pcm_fd != nullptr);
    EXPECT_EQ(config.extra_ca_file, c.ca ? std::optional<std::string>(c.ca) : std::nullopt);
    const bool text = c.cover && std::string(c.cover).find('\xFF') == std::string::npos;
    EXPECT_EQ(config.cover_file, text ? std::optional<std::string>(c.cover) : std::nullopt);
    EXPECT_EQ(config.lyrics_file, text ? std::optional<std::string>(c.lyrics) : std::nullopt);
  }
  for (const char* name : {"VEL_SOUNDCLOUD_PCM_FD", "VEL_SOUNDCLOUD_CA", "VEL_SOUNDCLOUD_COVER", "VEL_SOUNDCLOUD_LYRICS"})
    unsetenv(name);
}
