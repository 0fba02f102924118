// The parser against the URL Standard's own conformance data (testdata/README.md), every case: the
// base is parsed without a base, then the input against it; a case expects failure, or the href and
// each component it lists, as the URL API's getters would give them.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/url.h"

namespace vel::soundcloud {
namespace {

using json = nlohmann::json;

// Cases that the host library makes impossible to pass, each with the reason. The test fails when a
// listed case passes as well as when an unlisted one fails, so the list can only shrink knowingly.
struct KnownDifference {
  const char* input;
  const char* reason;
};
constexpr std::array<KnownDifference, 0> kKnownDifferences{};

const char* known_difference(const std::string& input) {
  for (const auto& known : kKnownDifferences)
    if (input == known.input) return known.reason;
  return nullptr;
}

// The URL API's getters over a parsed URL.
std::string component(const Url& url, const std::string& name) {
  if (name == "href") return url.href();
  if (name == "protocol") return url.scheme + ":";
  if (name == "username") return url.username;
  if (name == "password") return url.password;
  if (name == "hostname") return url.host.value_or("");
  if (name == "port") return url.port ? std::to_string(*url.port) : "";
  if (name == "host") {
    if (!url.host) return "";
    return *url.host + (url.port ? ":" + std::to_string(*url.port) : "");
  }
  if (name == "pathname") return url.path_string();
  if (name == "search") return url.query && !url.query->empty() ? "?" + *url.query : "";
  if (name == "hash") return url.fragment && !url.fragment->empty() ? "#" + *url.fragment : "";
  ADD_FAILURE() << "no getter for " << name;
  return "";
}

constexpr std::array<const char*, 10> kComponents = {"href",   "protocol", "username", "password",
                                                     "host",   "hostname", "port",     "pathname",
                                                     "search", "hash"};

// What is wrong with one case, or "" when it passes.
std::string mismatch(const json& test) {
  std::optional<Url> base;
  if (!test["base"].is_null()) {
    base = parse_url(test["base"].get<std::string>());
    if (!base) return "the base does not parse";
  }
  const auto url = parse_url(test["input"].get<std::string>(), base ? &*base : nullptr);
  if (test.value("failure", false)) return url ? "accepted as " + url->href() : "";
  if (!url) return "refused";
  std::string wrong;
  for (const char* name : kComponents) {
    if (!test.contains(name)) continue;
    const std::string got = component(*url, name);
    const std::string want = test[name].get<std::string>();
    if (got != want) wrong += std::string(name) + " is \"" + got + "\", not \"" + want + "\"; ";
  }
  return wrong;
}

TEST(UrlConformance, EveryCaseOfTheStandardsData) {
  std::ifstream file(VEL_URL_TESTDATA);
  ASSERT_TRUE(file) << VEL_URL_TESTDATA;
  const json data = json::parse(file);
  int cases = 0;
  for (const auto& test : data) {
    if (!test.is_object()) continue;  // a comment
    ++cases;
    const std::string input = test["input"].get<std::string>();
    const std::string wrong = mismatch(test);
    const char* reason = known_difference(input);
    std::ostringstream where;
    where << json(input).dump() << " against " << test["base"].dump();
    if (reason == nullptr) {
      EXPECT_EQ(wrong, "") << where.str();
    } else {
      EXPECT_NE(wrong, "") << where.str() << " now passes; take it off the list (" << reason << ")";
    }
  }
  EXPECT_EQ(cases, 891);
}

}  // namespace
}  // namespace vel::soundcloud
