// Test and benchmark fixture: a video search reply of about a given size, shaped like the site's (the
// result objects carry thumbnails, menus, endpoints and tracking data that the parser never reads).
#pragma once

#include <cstdio>
#include <string>

namespace mvw::fixture {

// Whole result objects are added until no more than 2,048 bytes of the wanted size are left, so
// the entries alone come to at least `bytes` - 2048. The memory test leans on this when it expects
// more than 5 MiB less 4,096. A small `bytes` gives a well-formed reply with an empty entry list.
inline std::string searchReply(size_t bytes) {
  std::string items;
  int n = 0;
  // The 2,048 is added on the left because the sizes are unsigned: taken from a `bytes` of 1,000
  // it would wrap to a huge target.
  while (items.size() + 2048 < bytes) {
    char id[16];
    // Three letters and eight digits make the 11 characters of a valid id, and the counter keeps
    // ids distinct so that none is dropped as a duplicate. The counter moves on here, so
    // vid00000000 is titled "Artist 1".
    std::snprintf(id, sizeof id, "vid%08d", n++);
    std::string r = R"J({"videoRenderer":{"videoId":")J" + std::string(id) + R"J(","thumbnail":{"thumbnails":[)J";
    for (int t = 0; t < 4; ++t) {
      r += R"J({"url":"https://i.example/vi/)J" + std::string(id) + "/hq" + std::to_string(t) +
           R"J(.jpg?sqp=-oaymwEcCNACELwBSFXyq4qpAw4IARUAAIhCGAFwAcABBg==&rs=AOn4CLDx","width":)J" +
           std::to_string(160 * (t + 1)) + R"J(,"height":)J" + std::to_string(90 * (t + 1)) + "}";
      if (t < 3) r += ",";
    }
    // The J delimiter is needed: the title contains a parenthesis followed by a quote, which would
    // end a plain raw string.
    r += R"J(]},"title":{"runs":[{"text":"Artist )J" + std::to_string(n) +
         R"J( - Song (Official Music Video)"}],"accessibility":{"accessibilityData":{"label":"Artist - Song by Artist 3 minutes"}}},)J"
         R"J("longBylineText":{"runs":[{"text":"Artist","navigationEndpoint":{"browseEndpoint":{"browseId":"UCabcdefghijklmnopqrstuv","canonicalBaseUrl":"/@artist"}}}]},)J"
         R"J("publishedTimeText":{"simpleText":"3 years ago"},"lengthText":{"simpleText":"3:45"},)J"
         R"J("viewCountText":{"simpleText":"123,456,789 views"},)J"
         R"J("navigationEndpoint":{"clickTrackingParams":"CJQBENwwGAAiEwjx2ZrVx-uBAxVCTEwIHdw5DA4yBnNlYXJjaFIGc29uZyBh","watchEndpoint":{"videoId":")J" +
         std::string(id) + R"J(","params":"qgMGc29uZyBhugMLCgl2aWQwMDAwMDE%3D"}},)J"
         R"J("ownerBadges":[{"metadataBadgeRenderer":{"icon":{"iconType":"OFFICIAL_ARTIST_BADGE"},"style":"BADGE_STYLE_TYPE_VERIFIED_ARTIST","tooltip":"Official Artist Channel"}}],)J"
         R"J("ownerText":{"runs":[{"text":"Artist","navigationEndpoint":{"browseEndpoint":{"browseId":"UCabcdefghijklmnopqrstuv"}}}]},)J"
         R"J("trackingParams":"CJQBENwwGAAiEwjx2ZrVx-uBAxVCTEwIHdw5DA5AoYe0-P7_____AQ==","showActionMenu":false,)J"
         R"J("menu":{"menuRenderer":{"items":[{"menuServiceItemRenderer":{"text":{"runs":[{"text":"Add to queue"}]},"icon":{"iconType":"ADD_TO_QUEUE_TAIL"}}},)J"
         R"J({"menuServiceItemRenderer":{"text":{"runs":[{"text":"Share"}]},"icon":{"iconType":"SHARE"}}}]}},)J"
         R"J("thumbnailOverlays":[{"thumbnailOverlayTimeStatusRenderer":{"text":{"simpleText":"3:45"},"style":"DEFAULT"}},)J"
         R"J({"thumbnailOverlayToggleButtonRenderer":{"isToggled":false,"untoggledIcon":{"iconType":"WATCH_LATER"}}}]}})J";
    if (!items.empty()) items += ",";
    items += r;
  }
  // The memory test expects this visitorData back unchanged, with its %3D still escaped.
  return R"J({"responseContext":{"visitorData":"CgtWSVNJVE9SMTIzNA%3D%3D"},"estimatedResults":"1000000",)J"
         R"J("contents":{"twoColumnSearchResultsRenderer":{"primaryContents":{"sectionListRenderer":{"contents":[)J"
         R"J({"itemSectionRenderer":{"contents":[)J" +
         items + "]}}]}}}}}";
}

}  // namespace mvw::fixture
