/*
 * Checks the limits and refusals of the media client that are settled before any host is
 * contacted. Small tables and direct calls cover the body limit, the redirect rule and the extra
 * certificate file, and two fetches must fail on their URL alone. The certificate tests write
 * their files into a scratch directory and build a real client from each, so they depend on the
 * system's certificate bundle.
 */
#include "media/media_client.h"

#include <gtest/gtest.h>

#include <fstream>

#include "catalog/hosts.h"
#include "test_support.h"

namespace vel::soundcloud {
namespace {

TEST(BoundedBody, LimitTable) {
  // `declared` is empty for a response without a Content-Length. `ok` says whether every step of
  // the case is accepted.
  struct Case {
    size_t limit;
    std::optional<uint64_t> declared;
    std::vector<size_t> chunks;
    bool ok;
  };
  const Case cases[] = {
      {10, std::nullopt, {4, 6}, true},       // exactly the limit
      {10, std::nullopt, {4, 6, 1}, false},   // one byte more
      {10, std::nullopt, {11}, false},
      {10, 10, {10}, true},
      {10, 11, {}, false},                    // refused before any byte
      {0, 0, {}, true},
      {0, std::nullopt, {1}, false},
      {kPlaylistLimit, kPlaylistLimit, {kPlaylistLimit}, true},
      {kPlaylistLimit, std::nullopt, {kPlaylistLimit / 2, kPlaylistLimit / 2 + 1}, false},
  };
  for (const auto& c : cases) {
    BoundedBody body(c.limit);
    // The first refusal sticks: `&&` skips each later append, as a download stops reading at that
    // point.
    bool ok = !c.declared || body.declare_length(*c.declared);
    for (size_t n : c.chunks) ok = ok && body.append(std::string(n, 'x'));
    EXPECT_EQ(ok, c.ok) << c.limit;
    // `failed()` must tell the same story as the return values, for a refused length as well as
    // for a refused chunk.
    EXPECT_EQ(body.failed(), !c.ok);
    if (c.ok) {
      size_t total = 0;
      for (size_t n : c.chunks) total += n;
      EXPECT_EQ(body.bytes().size(), total);
    }
  }
}

TEST(MediaRedirect, CountAndHosts) {
  auto media = *parse_url("https://cf-hls-media.sndcdn.com/x");
  auto outside = *parse_url("https://other.example/x");
  // `visited` includes the first URL, so 1 asks about the first redirect and 3 about the third.
  EXPECT_TRUE(media_redirect_check(media, 1));
  EXPECT_TRUE(media_redirect_check(media, 3));
  EXPECT_FALSE(media_redirect_check(media, 4));  // a fourth redirect
  EXPECT_FALSE(media_redirect_check(outside, 1));
  // The host is on the list here, and the scheme alone makes the rule refuse.
  EXPECT_FALSE(media_redirect_check(*parse_url("http://cf-hls-media.sndcdn.com/x"), 1));
}

class CaFile : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& data) {
    std::string path = dir.path() + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out. Binary mode keeps the size on disk equal to `data.size()`.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  // One real certificate from the system bundle, padded with comment lines to `size` bytes.
  std::string pem_of_size(size_t size) {
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
    std::string line, pem;
    bool inside = false;
    while (std::getline(in, line)) {
      if (line == "-----BEGIN CERTIFICATE-----") inside = true;
      if (inside) pem += line + "\n";
      if (line == "-----END CERTIFICATE-----") break;
    }
    while (pem.size() < size) pem += std::string(std::min<size_t>(63, size - pem.size() - 1), '#') + "\n";
    // The padding ends exactly on `size`: with 10 bytes missing, the last line is nine '#' and a
    // newline. The cut matters only when the certificate alone is longer.
    return pem.substr(0, size);
  }
  testing_support::ScratchDir dir;
};

TEST_F(CaFile, SizeAndReadability) {
  EXPECT_TRUE(*build_media_client(std::nullopt));  // no extra file: the system roots only
  auto ok = build_media_client(write("ok.pem", pem_of_size(kCaFileLimit)));
  ASSERT_TRUE(ok.ok()) << ok.reason();
  EXPECT_EQ((*ok)->extra_roots(), 1);
  EXPECT_EQ(build_media_client(write("big.pem", pem_of_size(kCaFileLimit + 1))).reason(), "network_ca_invalid");
  EXPECT_EQ(build_media_client(dir.path() + "/missing.pem").reason(), "network_ca_invalid");
  EXPECT_EQ(build_media_client("").reason(), "network_ca_invalid");  // an empty variable
  // A file that can be read but holds no certificate has its own reason, distinct from a missing
  // or oversized one.
  EXPECT_EQ(build_media_client(write("junk.pem", "not a certificate\n")).reason(), "network_error");
}

TEST(FetchMedia, RefusesOutsideHostsWithoutARequest) {
  auto client = *build_media_client(std::nullopt);
  ASSERT_TRUE(client);
  auto ctx = Context::with_cancel(Context::background());
  auto r = fetch_media_blocking(*client, *parse_url("https://127.0.0.1/x"), std::nullopt, 10, ctx);
  EXPECT_EQ(r.reason(), "media_url_invalid");
  // A port other than the usual one is refused too, with the same reason.
  r = fetch_media_blocking(*client, *parse_url("https://cf.sndcdn.com:444/x"), std::nullopt, 10, ctx);
  EXPECT_EQ(r.reason(), "media_url_invalid");
}

}  // namespace
}  // namespace vel::soundcloud
