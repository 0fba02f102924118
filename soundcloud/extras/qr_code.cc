#include "extras/qr_code.h"

#include <array>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace vel::soundcloud {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

enum Mode { numeric = 0, alphanumeric = 1, byte = 2 };

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alphanumeric(unsigned char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || std::string_view(" $%*+-./:").find(static_cast<char>(c)) !=
                                                         std::string_view::npos;
}
bool encodable(Mode mode, unsigned char c) {
  return mode == byte || (mode == alphanumeric && is_alphanumeric(c)) || (mode == numeric && is_digit(c));
}

// Search states: a segment of the mode that is open at the current character, with the number of its
// characters modulo the mode's group size (3 digits share 10 bits, 2 alphanumerics share 11 bits).
struct State {
  Mode mode;
  int residue;
};
constexpr std::array<State, 6> kStates{{{numeric, 0}, {numeric, 1}, {numeric, 2}, {alphanumeric, 0},
                                        {alphanumeric, 1}, {byte, 0}}};
constexpr int kNoState = -1;

int group_size(Mode mode) { return mode == numeric ? 3 : mode == alphanumeric ? 2 : 1; }

// The exact bits one more character adds to a segment that already holds `residue` characters
// (modulo the group size): digits cost 4, 3, 3; alphanumerics 6, 5; bytes 8.
int char_bits(Mode mode, int residue) {
  switch (mode) {
    case numeric: return residue == 0 ? 4 : 3;
    case alphanumeric: return residue == 0 ? 6 : 5;
    case byte: return 8;
  }
  return 8;
}

int state_index(Mode mode, int residue) {
  for (size_t i = 0; i < kStates.size(); ++i)
    if (kStates[i].mode == mode && kStates[i].residue == residue) return static_cast<int>(i);
  return kNoState;
}

const QrSegment::Mode& library_mode(Mode mode) {
  return mode == numeric ? QrSegment::Mode::NUMERIC
                          : mode == alphanumeric ? QrSegment::Mode::ALPHANUMERIC : QrSegment::Mode::BYTE;
}

QrSegment make_segment(Mode mode, std::string_view run) {
  std::string text(run);
  if (mode == numeric) return QrSegment::makeNumeric(text.c_str());
  if (mode == alphanumeric) return QrSegment::makeAlphanumeric(text.c_str());
  return QrSegment::makeBytes(std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace

std::vector<QrSegment> optimal_segments(std::string_view text, int version) {
  const size_t n = text.size();
  if (n == 0) return {};
  std::array<int, 3> header{};  // mode indicator plus character-count field
  for (Mode mode : {numeric, alphanumeric, byte}) header[mode] = 4 + library_mode(mode).numCharCountBits(version);

  // cost[i][s]: fewest bits for the first i+1 characters with character i in state s.
  // from[i][s]: the state of character i-1 on that path, and whether character i opened a new segment.
  constexpr long long kInf = LLONG_MAX / 4;
  std::vector<std::array<long long, 6>> cost(n);
  std::vector<std::array<int, 6>> from(n);
  std::vector<std::array<bool, 6>> opened(n);
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    for (size_t s = 0; s < kStates.size(); ++s) {
      cost[i][s] = kInf;
      from[i][s] = kNoState;
      opened[i][s] = false;
      const State to = kStates[s];
      if (!encodable(to.mode, c)) continue;
      // Opening a segment: only into residue 1 (or 0 for bytes), from the cheapest state before.
      const int open_residue = group_size(to.mode) == 1 ? 0 : 1;
      if (to.residue == open_residue) {
        long long best = i == 0 ? 0 : kInf;
        int best_from = kNoState;
        if (i > 0) {
          for (size_t p = 0; p < kStates.size(); ++p) {
            if (cost[i - 1][p] < best) {
              best = cost[i - 1][p];
              best_from = static_cast<int>(p);
            }
          }
        }
        if (best < kInf) {
          cost[i][s] = best + header[to.mode] + char_bits(to.mode, 0);
          from[i][s] = best_from;
          opened[i][s] = true;
        }
      }
      // Continuing the open segment of the same mode.
      if (i > 0) {
        const int size = group_size(to.mode);
        const int prev_residue = (to.residue + size - 1) % size;
        const int p = state_index(to.mode, prev_residue);
        if (cost[i - 1][p] < kInf) {
          long long via = cost[i - 1][p] + char_bits(to.mode, prev_residue);
          if (via < cost[i][s]) {
            cost[i][s] = via;
            from[i][s] = p;
            opened[i][s] = false;
          }
        }
      }
    }
  }

  int state = 0;
  for (size_t s = 1; s < kStates.size(); ++s)
    if (cost[n - 1][s] < cost[n - 1][state]) state = static_cast<int>(s);
  // Walk back, collecting the start of each segment.
  std::vector<std::pair<size_t, Mode>> starts;
  for (size_t i = n; i-- > 0;) {
    if (opened[i][state]) starts.emplace_back(i, kStates[state].mode);
    state = from[i][state];
  }
  std::vector<QrSegment> segments;
  for (size_t k = starts.size(); k-- > 0;) {
    size_t begin = starts[k].first;
    size_t end = k == 0 ? n : starts[k - 1].first;
    segments.push_back(make_segment(starts[k].second, text.substr(begin, end - begin)));
  }
  return segments;
}

std::optional<QrCode> build_source_qr(std::string_view text) {
  // The character-count fields change width at versions 10 and 27; within each range one split is best.
  constexpr std::array<std::pair<int, int>, 3> kRanges{{{1, 9}, {10, 26}, {27, 40}}};
  for (auto [low, high] : kRanges) {
    try {
      return QrCode::encodeSegments(optimal_segments(text, low), QrCode::Ecc::MEDIUM, low, high, -1, false);
    } catch (const qrcodegen::data_too_long&) {
    }
  }
  return std::nullopt;
}

std::vector<std::string> render_qr_rows(const QrCode& code) {
  const int width = code.getSize();
  std::vector<std::string> rows;
  rows.reserve(static_cast<size_t>(width));
  for (int y = 0; y < width; ++y) {
    std::string row(static_cast<size_t>(width), '0');
    for (int x = 0; x < width; ++x)
      if (code.getModule(x, y)) row[static_cast<size_t>(x)] = '1';
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vel::soundcloud
