// `resolveVideo`: a "prepare" source to a `choice`, through the choice cache and one branch per kind of
// source (an SD-card file, a YouTube video, any other link).
#include <sys/stat.h>

#include "protocol/worker.h"
#include "resolve/local_path.h"
#include "resolve/remote.h"
#include "resolve/video_source.h"

namespace mvw {

Error worker::resolveVideo(const vel::ContextPtr& ctx, const std::string& source, int64_t quality,
                           bool extractorAllowed, choice& out) {
  const std::string key = sourceKey(source);
  const std::string cacheKey = choiceCacheKey(key, quality);
  {
    // `hit` is copied out while the lock is held. The lock ends with this block, so slow lookups
    // never hold up other users of `mu`.
    std::lock_guard<std::mutex> lock(mu);
    if (const choice* hit = cachedChoice(cache, cacheKey, WallClock::now())) {
      out = *hit;
      return Error();
    }
  }
  if (!key.empty() && key[0] == '/') return resolveLocal(key, out);
  // A "youtube:" key without a usable ID falls through and is refused as a non-HTTPS link.
  if (key.compare(0, 8, "youtube:") == 0 && !youtubeID(key).empty()) {
    return resolveYouTube(ctx, key, quality, extractorAllowed, out);
  }
  if (!validRemote(key)) return Error("Use an HTTPS video link or a local SD file");
  return resolveLink(ctx, key, quality, extractorAllowed, out);
}

Error worker::resolveLocal(const std::string& key, choice& out) {
  std::string err;
  const std::string resolved = resolveSymlinks(key, err);
  if (resolved.empty()) return Error(err);
  const std::string rel = relativePath(kSDCardRoot, resolved);
  // The test runs on the resolved path, so a link on the card that leads to "/etc/x" gives
  // "../../etc/x" and is refused.
  if (resolved[0] != '/' || rel == ".." || rel.compare(0, 3, "../") == 0) {
    return Error("Local video must be under /mnt/SDCARD");
  }
  struct stat st {};
  // The card's root itself passes the test above as "." and is stopped here as a directory.
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Error("Local video is missing");
  out = choice{};
  out.Local = resolved;
  // `Source` keeps the key as requested, while `Local` holds the resolved path.
  out.Source = key;
  return Error();
}

choice worker::rememberChoice(const std::string& key, int64_t quality, choice c) {
  // Locks `mu` itself, so the caller must not already hold it.
  std::lock_guard<std::mutex> lock(mu);
  c.Source = key;
  storeChoice(cache, choiceCacheKey(key, quality), c);
  return c;
}

}  // namespace mvw
