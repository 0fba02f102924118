/*
 * Feeds the MP4 decision a table of input heads, most of them built by a helper and two spelled
 * out as raw bytes, and compares each answer with the expected one.
 */
#include "container.h"

#include <gtest/gtest.h>

#include <string>

namespace remux {
namespace {

// The size goes only into the big-endian length field: 24 gives 00 00 00 18. The string itself is
// 12 bytes for a four-character type and brand, whatever size says.
std::string box(uint32_t size, const char* type, const char* brand) {
  std::string b;
  for (int shift : {24, 16, 8, 0}) b += static_cast<char>(size >> shift);
  return b + type + brand;
}

TEST(Container, OnlyAFileTypeBoxWithAVideoBrandIsMp4) {
  struct Case {
    const char* name;
    // Raw heads are built with an explicit length, because a zero byte such as the one in the ADTS
    // head would end a C string early.
    std::string head;
    bool mp4;
  } cases[] = {
      {"DASH video", box(24, "ftyp", "dash"), true},
      {"ISO base", box(32, "ftyp", "isom"), true},
      {"QuickTime", box(20, "ftyp", "qt  "), true},
      {"shortest file-type box", box(16, "ftyp", "mp42"), true},
      {"too short for a brand", box(12, "ftyp", "mp42"), false},
      {"64-bit size", box(1, "ftyp", "mp42"), false},
      {"size to the end", box(0, "ftyp", "mp42"), false},
      {"JPEG 2000", box(20, "ftyp", "jp2 "), false},
      {"JPEG 2000 extended", box(20, "ftyp", "jpx "), false},
      {"JPEG XL", box(20, "ftyp", "jxl "), false},
      {"index first", box(1000, "moov", "mvhd"), false},
      {"Matroska", std::string("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81", 12), false},
      {"ADTS", std::string("\xff\xf1\x50\x80\x02\x1f\xfc\x21\x00\x49\x90\x02", 12), false},
      {"cut short", box(24, "ftyp", "dash").substr(0, 11), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(begins_with_mp4_file_type(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size()), c.mp4)
        << c.name;
  }
}

}  // namespace
}  // namespace remux
