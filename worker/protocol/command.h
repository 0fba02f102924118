// The record of one command line from the host, and its decoding.
//
// Decoding is deliberately strict about types and lenient about spelling: keys match without regard to
// letter case, the last repeat of a key wins, unknown keys are ignored, null leaves a field unset, and
// invalid UTF-8 reads as U+FFFD; but a value of the wrong JSON type anywhere makes the whole line
// undecodable, and such a line is dropped without an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvw {

struct command {
  std::string Engine;     // "engine": "tube" selects the tube hand-over on "start"
  std::string Output;     // "output": audio output of "start"
  std::string Title;      // "title": song title
  std::string Artist;     // "artist": artist credit
  std::string Track;      // "track": accepted, not used
  std::string Preferred;  // "preferred": accepted, not used
  int64_t Duration = 0;   // "duration_ms": song length in ms
  std::string Cmd;        // "cmd": the command name, compared exactly
  int64_t Request = 0;    // "request": echoed in the events that answer the command
  std::string Query;      // "query": search text
  bool Refresh = false;   // "refresh": drop cached results of the query first
  std::string Source;     // "source": what "prepare" plays
  int64_t Quality = 0;    // "quality": wanted picture height
  int64_t Card = 0;       // "card": accepted, not used
  std::string CardID;     // "card_id": accepted, not used
  int64_t Volume = 0;     // "volume": 0 to 100
  int64_t Position = 0;   // "position_ms": start offset or seek target in ms
  int64_t X = 0, Y = 0, W = 0, H = 0;  // "x", "y", "w", "h": video rectangle
  bool Paused = false;    // "paused"
  int64_t Hidden = 0;     // "hidden": a number, not a boolean
};

// Nesting deeper than this is refused before any value is built. A command line cannot reach it
// (16,383 bytes hold at most 8,191 open brackets), so it only guards against a future larger limit.
inline constexpr size_t kMaxCommandDepth = 10000;

// Decodes one line (without its line end). Empty when the line is not a command.
std::optional<command> decodeCommand(std::string_view line);

}  // namespace mvw
