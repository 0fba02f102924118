#include "container.h"

#include <cstring>
#include <initializer_list>

namespace remux {

bool begins_with_mp4_file_type(const uint8_t* head, size_t size) {
  if (size < kContainerHeadBytes || std::memcmp(head + 4, "ftyp", 4) != 0) return false;
  const uint32_t box_size = static_cast<uint32_t>(head[0]) << 24 | static_cast<uint32_t>(head[1]) << 16 |
                            static_cast<uint32_t>(head[2]) << 8 | head[3];
  // 1 announces a 64-bit size, which a file-type box never needs; 0 (to the end of the file) and
  // anything shorter than type, major brand and minor version are no file-type box either.
  if (box_size < 16) return false;
  for (const char* image : {"jp2 ", "jpx ", "jxl "}) {
    if (std::memcmp(head + 8, image, 4) == 0) return false;
  }
  return true;
}

}  // namespace remux
