// The music catalog: the video site's music search, which marks a song's official music video and
// links it to the artist's own channel. Its answers share the search cache under keys that begin with
// a zero byte, so they never collide with video search keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "lookup/json_fields.h"
#include "lookup/search.h"
#include "protocol/error.h"

namespace mvw {

class worker;

// The official-video entries of a catalog reply (at most 32), each with a title, an artist channel
// and a length; `CatalogMV` set. A reply that is not JSON is an error.
Error parseMusicCatalog(std::string_view reply, std::vector<video>& out);

// The catalog request body.
ojson catalogBody(const std::string& query, const std::string& visitor);

// The cache key of a catalog query: a zero byte, "catalog:" and the trimmed query in lower case.
std::string catalogKey(const std::string& query);

// The catalog's answer for `query` (cached for five minutes; a cached empty answer is no list). The
// caller's context bounds the request.
Error musicCatalog(worker& w, const vel::ContextPtr& ctx, const std::string& query,
                   std::optional<std::vector<video>>& out);

}  // namespace mvw
