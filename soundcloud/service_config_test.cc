/*
 * Checks how settings are derived from paths and environment variables. Two tests run tables of
 * inputs through the path and number functions; the third calls config_from_environment three
 * times while changing the process's environment between the calls. That environment is shared by
 * the whole test binary, so the order of the steps matters, and the three variables are unset at
 * both the start and the end.
 */
#include "service_config.h"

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
  // The "(unset)" label keeps the nullptr row distinct from the empty-string row in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(pcm_fd_variable_names_3(c.value), c.ok) << (c.value ? c.value : "(unset)");
  // Both ends of the range parse; one step past either end gives no value rather than a wrapped or
  // clamped one.
  EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_i32("2147483647"), INT32_MAX);
  EXPECT_EQ(parse_i32("2147483648"), std::nullopt);
  EXPECT_EQ(parse_i32("-2147483649"), std::nullopt);
}

TEST(ServiceConfig, ReadsTheEnvironmentWithDefaults) {
  // A value inherited from the shell that runs the tests would hide the defaults.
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

  // The cache directory is derived from the default credentials.json again, so replacing its final
  // name leaves a bare yt-dlp-cache with no /data/sc in front.
  setenv("VEL_SOUNDCLOUD_CREDENTIALS", "/data/\xFF/credentials.json", 1);  // not UTF-8: as if unset
  EXPECT_EQ(config_from_environment().cache_dir, "yt-dlp-cache");
  unsetenv("VEL_SOUNDCLOUD_CREDENTIALS");
  unsetenv("VEL_SOUNDCLOUD_YTDLP");
  unsetenv("VEL_SOUNDCLOUD_PLUGINS");
}
