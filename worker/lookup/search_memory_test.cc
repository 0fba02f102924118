// How much memory reading a search reply takes: the heap is counted by replacing the global allocation
// functions, which is why this test is a program of its own.
#include <gtest/gtest.h>

#include "lookup/heap_count.h"
#include "lookup/search.h"
#include "lookup/search_fixture.h"
#include "lookup/youtube.h"

namespace mvw {
namespace {

TEST(SearchReplyMemory, AFiveMebibyteReplyIsCheckedAndReadWithoutATreeOfIt) {
  const std::string reply = fixture::searchReply(5 * 1024 * 1024);
  ASSERT_GT(reply.size(), 5u * 1024 * 1024 - 4096);
  const size_t before = heapcount::start();
  // What a search reply goes through: the check and the identity (one reading), then the entries.
  bool wellFormed = false;
  const CapturedIdentity identity = parseIdentity(reply, &wellFormed);
  std::vector<video> entries;
  const Error err = parseSearch(reply, entries);
  const size_t extra = heapcount::peak.load() - before;
  EXPECT_TRUE(wellFormed);
  EXPECT_EQ(identity.visitor, "CgtWSVNJVE9SMTIzNA%3D%3D");
  EXPECT_FALSE(err) << err.text();
  ASSERT_EQ(entries.size(), kMaxSearchEntries);
  EXPECT_EQ(entries[0].ID, "vid00000000");
  EXPECT_TRUE(entries[0].ArtistBadge);
  // The reply is held once by its reader; reading it adds a small part of its size, where a tree of
  // it would take many times its size.
  EXPECT_LT(extra, reply.size() / 4) << "peak heap beyond the reply: " << extra << " bytes";
}

}  // namespace
}  // namespace mvw
