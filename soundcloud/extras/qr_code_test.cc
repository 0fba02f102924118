/*
 * Tests the QR code path in three layers: the segment split, the finished symbol and its rendered
 * rows. The split is compared with an exhaustive search that shares no code with optimal_segments,
 * and the level is read back from the modules themselves as well as from the library's getter. The
 * size cases sit on both sides of a capacity limit, and one full matrix pins the final output.
 */
#include "extras/qr_code.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vel::soundcloud;
using qrcodegen::QrCode;
using qrcodegen::QrSegment;

namespace {

// The error-correction level's two bits from the first copy of the format information in the matrix
// (M is 00, L 01, H 10, Q 11), after removing the format mask.
int matrix_ecl_bits(const QrCode& code) {
  // Bits 0 to 7 run down column 8, jumping over row 6, which belongs to the timing pattern. Bit 8
  // is at column 7 of row 8, and bits 9 to 14 go left from column 5 to column 0.
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= code.getModule(8, i) << i;
  bits |= code.getModule(8, 7) << 6;
  bits |= code.getModule(8, 8) << 7;
  bits |= code.getModule(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= code.getModule(14 - i, 8) << i;
  // The level is the top two of the 15 bits, hence the shift by 13 once the mask is undone.
  return ((bits ^ 0x5412) >> 13) & 3;
}

// The fewest bits over every split of `text` into segments of every mode that can hold them.
int brute_force_bits(const std::string& text, int version) {
  const QrSegment::Mode* modes[] = {&QrSegment::Mode::NUMERIC, &QrSegment::Mode::ALPHANUMERIC, &QrSegment::Mode::BYTE};
  // Tries each end for the segment at start and solves the remainder by recursion. Nothing is
  // remembered between calls, so the work grows exponentially with the length and the texts must
  // stay short.
  std::function<int(size_t)> best_from = [&](size_t start) -> int {
    if (start == text.size()) return 0;
    int best = INT_MAX;
    for (size_t end = start + 1; end <= text.size(); ++end) {
      std::string run = text.substr(start, end - start);
      for (const auto* mode : modes) {
        std::vector<QrSegment> seg;
        if (mode == &QrSegment::Mode::NUMERIC) {
          if (!QrSegment::isNumeric(run.c_str())) continue;
          seg.push_back(QrSegment::makeNumeric(run.c_str()));
        } else if (mode == &QrSegment::Mode::ALPHANUMERIC) {
          if (!QrSegment::isAlphanumeric(run.c_str())) continue;
          seg.push_back(QrSegment::makeAlphanumeric(run.c_str()));
        } else {
          // Bytes can hold any run, so best is set for each start before the end, and INT_MAX is
          // never returned and added to.
          seg.push_back(QrSegment::makeBytes(std::vector<uint8_t>(run.begin(), run.end())));
        }
        int rest = best_from(end);
        best = std::min(best, QrSegment::getTotalBits(seg, version) + rest);
      }
    }
    return best;
  };
  return best_from(0);
}

}  // namespace

TEST(QrCode, SegmentationIsShortestBitStream) {
  const char* texts[] = {"a", "1", "A", "12ab34", "AB12cd", "x1234567y", "%E2%80%93ab", "ab%20cd",
                         "0123ABCDab", "a1b2c3d4", "https://x", "123A4567"};
  for (const char* text : texts) {
    // One version from each range of count-field widths, because a wider field makes a switch of
    // mode dearer and can change the best split.
    for (int version : {1, 10, 27}) {
      auto segs = optimal_segments(text, version);
      // Only the totals are compared, since different splits can tie for the fewest bits.
      EXPECT_EQ(QrSegment::getTotalBits(segs, version), brute_force_bits(text, version)) << text << " v" << version;
      // The counts must add up to the text's length, which catches a split that is short because
      // it dropped characters.
      int chars = 0;
      for (const auto& s : segs) chars += s.getNumChars();
      EXPECT_EQ(chars, static_cast<int>(std::string(text).size())) << text;
    }
  }
}

TEST(QrCode, SegmentsOfALinkWithDigitsAndEscapes) {
  auto segs = optimal_segments("https://soundcloud.com/a/12345678901234567890", 1);
  // As numeric, the 20 digits cost a 14-bit header plus 67 bits, 81 in all, against 160 as bytes,
  // so the second segment pays for itself.
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].getMode().getModeBits(), QrSegment::Mode::BYTE.getModeBits());
  EXPECT_EQ(segs[0].getNumChars(), 25);
  EXPECT_EQ(segs[1].getMode().getModeBits(), QrSegment::Mode::NUMERIC.getModeBits());
  EXPECT_EQ(segs[1].getNumChars(), 20);

  auto escapes = optimal_segments("%E2%80%93%E2%80%93%E2%80%93", 1);
  // The digit runs between the percent signs and letters are at most two long, too short to repay
  // another header.
  ASSERT_EQ(escapes.size(), 1u);
  EXPECT_EQ(escapes[0].getMode().getModeBits(), QrSegment::Mode::ALPHANUMERIC.getModeBits());
}

TEST(QrCode, LevelMSmallestVersionAndFinder) {
  struct Case {
    std::string text;
    int version;
  } cases[] = {
      {"https://soundcloud.com/", 2},  // 23 bytes: over version 1's 14 at level M
      {"a", 1},
      {std::string(213, 'a'), 10},     // version 10 holds 213 bytes at M
      {std::string(214, 'a'), 11},
      {std::string(2331, 'a'), 40},
  };
  // At version 10 the count field has 16 bits, so 213 letters need 4 + 16 + 1704 = 1724 bits; one
  // more letter moves the text to version 11.
  for (const auto& c : cases) {
    auto code = build_source_qr(c.text);
    ASSERT_TRUE(code) << c.text.size();
    EXPECT_EQ(code->getVersion(), c.version) << c.text.size();
    EXPECT_EQ(code->getErrorCorrectionLevel(), QrCode::Ecc::MEDIUM);
    EXPECT_EQ(matrix_ecl_bits(*code), 0) << c.text.size();
    auto rows = render_qr_rows(*code);
    ASSERT_EQ(rows.size(), static_cast<size_t>(17 + 4 * c.version));
    for (const auto& row : rows) EXPECT_EQ(row.size(), rows.size());
    // The finder pattern must stand in the top left, top right and bottom left corners; a flipped
    // or transposed row order would move it or leave a corner without one.
    EXPECT_EQ(rows[0].substr(0, 7), "1111111");
    EXPECT_EQ(rows[1].substr(0, 7), "1000001");
    EXPECT_EQ(rows[2].substr(0, 7), "1011101");
    EXPECT_EQ(rows[0].substr(rows.size() - 7), "1111111");
    EXPECT_EQ(rows[rows.size() - 1].substr(0, 7), "1111111");
  }
  // One byte more than the 2331 that still fit above.
  EXPECT_FALSE(build_source_qr(std::string(2332, 'a')));
  // Digits fit far more: 5596 at version 40.
  EXPECT_TRUE(build_source_qr(std::string(5596, '7')));
  EXPECT_FALSE(build_source_qr(std::string(5597, '7')));
}

// The rows of one page link, checked once with an independent QR decoder (zbarimg read back the link).
TEST(QrCode, KnownMatrix) {
  auto code = build_source_qr("https://soundcloud.com/");
  ASSERT_TRUE(code);
  std::vector<std::string> want = {
      "1111111001110000101111111",
      "1000001000100011101000001",
      "1011101011010001101011101",
      "1011101011001101101011101",
      "1011101010101100101011101",
      "1000001011010111101000001",
      "1111111010101010101111111",
      "0000000010111000100000000",
      "1011111001100110001111100",
      "0100000000110000100100010",
      "0100011100111101010111011",
      "1111100111110011110000001",
      "1001001100101110011110111",
      "1011000101000100110101010",
      "1011011000011111111111011",
      "1010010101010010011110001",
      "1001101001010111111110100",
      "0000000011101101100011000",
      "1111111000000010101010111",
      "1000001010101010100011010",
      "1011101011101101111110111",
      "1011101011000101011011111",
      "1011101011111110000001101",
      "1000001000110011110111001",
      "1111111010011000000111111",
  };
  // Comparing all 25 rows also fixes the mask choice, which the other tests do not look at.
  EXPECT_EQ(render_qr_rows(*code), want);
}
