// The worker's command lines from the host: any bytes as one line (without its end).
#include "fuzz_check.h"
#include "protocol/command.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto command = mvw::decodeCommand(fuzz_text(data, size));
  if (command) {
    // Text fields come back as valid UTF-8 (invalid bytes read as U+FFFD), so events may echo them.
    for (const std::string* field : {&command->Cmd, &command->Title, &command->Artist, &command->Query,
                                     &command->Source, &command->Engine, &command->Output}) {
      FUZZ_CHECK(vel::is_valid_utf8(*field));
    }
  }
  return 0;
}
