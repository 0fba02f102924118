// The replacements in glibc_floor.c answer as the C library's own functions do. They are linked into
// this test in every build, so the calls below reach them rather than the C library's.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

namespace {

int program_data = 7;

__attribute__((noinline)) int program_function(int x) { return x * 3 + program_data; }

using FindObject = int (*)(void*, dl_find_object*);

// The C library's own lookup, where the C library has one (2.35 and later).
FindObject library_find_object() {
  return reinterpret_cast<FindObject>(dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35"));
}

TEST(GlibcFloorTest, FindsTheObjectOfAnAddressAsTheCLibraryDoes) {
  int on_stack = 0;
  void* on_heap = std::malloc(16);
  struct Case {
    const char* what;
    void* address;
    bool found;
  };
  const Case cases[] = {
      {"program code", reinterpret_cast<void*>(&program_function), true},
      {"program data", &program_data, true},
      {"C library code", reinterpret_cast<void*>(&std::abort), true},
      {"C++ runtime code", reinterpret_cast<void*>(&std::__throw_logic_error), true},
      {"stack", &on_stack, false},
      {"heap", on_heap, false},
      {"null", nullptr, false},
  };
  FindObject reference = library_find_object();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dl_find_object ours{};
    int rc = _dl_find_object(c.address, &ours);
    ASSERT_EQ(rc, c.found ? 0 : -1);
    if (c.found) {
      auto address = reinterpret_cast<std::uintptr_t>(c.address);
      EXPECT_LE(reinterpret_cast<std::uintptr_t>(ours.dlfo_map_start), address);
      EXPECT_GT(reinterpret_cast<std::uintptr_t>(ours.dlfo_map_end), address);
      EXPECT_NE(ours.dlfo_eh_frame, nullptr);
      EXPECT_NE(ours.dlfo_link_map, nullptr);
    }
    if (reference == nullptr) continue;
    dl_find_object theirs{};
    ASSERT_EQ(reference(c.address, &theirs), rc);
    if (rc == 0) {
      // The range is the whole object; the C library may give only the segment of the address
      // (seen under qemu for the main program). The unwinder reads the unwind tables alone.
      EXPECT_LE(ours.dlfo_map_start, theirs.dlfo_map_start);
      EXPECT_GE(ours.dlfo_map_end, theirs.dlfo_map_end);
      EXPECT_EQ(ours.dlfo_eh_frame, theirs.dlfo_eh_frame);
      EXPECT_EQ(ours.dlfo_link_map, theirs.dlfo_link_map);
    }
  }
  std::free(on_heap);
}

__attribute__((noinline)) int throw_from_depth(int depth) {
  if (depth == 0) throw std::runtime_error("from depth " + std::to_string(program_function(1)));
  std::function<int(int)> next = [](int d) { return throw_from_depth(d) + 1; };
  return next(depth - 1) + 1;
}

// The unwinder looks each frame's object up through _dl_find_object.
TEST(GlibcFloorTest, ExceptionsUnwindThroughManyFrames) {
  for (int depth : {0, 1, 20}) {
    try {
      throw_from_depth(depth);
      ADD_FAILURE() << "no exception from depth " << depth;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "from depth 10");
    }
  }
  EXPECT_THROW(
      {
        try {
          throw_from_depth(3);
        } catch (...) {
          throw;
        }
      },
      std::runtime_error);
}

TEST(GlibcFloorTest, RandomWordsVary) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 32; i++) seen.insert(arc4random());
  EXPECT_GT(seen.size(), 30u);
}

}  // namespace
