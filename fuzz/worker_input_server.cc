// The input-channel server against a hostile bridge and a hostile upstream at once: the bridge's
// requests (any position and length) and the upstream's answers (status, "Content-Range", length,
// how the body arrives, where it fails) all come from the input.
//
// The upstream's body bytes are honest (fuzz_check.h), so whatever
// the headers say, every byte the server hands out must be the byte at the position asked for; and
// every reply must keep the channel's framing: a read gets 0 to `length` bytes, a size query no bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fd_io.h"
#include "feed/input_server.h"
#include "fuzz_check.h"
#include "input_channel_wire.h"

namespace {

class ScriptedBody : public mvw::UpstreamBody {
 public:
  ScriptedBody(FuzzedDataProvider& fdp, int64_t offset) : fdp_(fdp), offset_(static_cast<uint64_t>(offset)) {
    left_ = fdp_.ConsumeIntegralInRange<int64_t>(0, 200000);
    fail_after_ = fdp_.ConsumeBool() ? fdp_.ConsumeIntegralInRange<int64_t>(0, left_) : -1;
  }
  mvw::Error read(std::string& out, size_t max, bool* eof) override {
    *eof = false;
    if (fail_after_ == 0) return mvw::Error("connection reset");
    if (left_ == 0) {
      *eof = true;
      return mvw::Error();
    }
    size_t n = fdp_.ConsumeIntegralInRange<size_t>(1, max);
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    if (fail_after_ > 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), fail_after_));
    const size_t at = out.size();
    out.resize(at + n);
    fill_honest(reinterpret_cast<uint8_t*>(out.data() + at), n, offset_);
    offset_ += n;
    left_ -= static_cast<int64_t>(n);
    if (fail_after_ > 0) fail_after_ -= static_cast<int64_t>(n);
    return mvw::Error();
  }

 private:
  FuzzedDataProvider& fdp_;
  uint64_t offset_;
  int64_t left_;
  int64_t fail_after_;
};

int64_t fuzzed_position(FuzzedDataProvider& fdp) {
  switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0: return fdp.ConsumeIntegralInRange<int64_t>(0, 300000);
    case 1: return INT64_MAX - fdp.ConsumeIntegralInRange<int64_t>(0, 70000);
    default: return fdp.ConsumeIntegral<int64_t>();
  }
}

uint32_t fuzzed_length(FuzzedDataProvider& fdp) {
  switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0: return 0;
    case 1: return fdp.ConsumeIntegralInRange<uint32_t>(1, 65537);
    case 2: return fdp.ConsumeIntegralInRange<uint32_t>(65530, 65540);
    default: return fdp.ConsumeIntegral<uint32_t>();
  }
}

// The bridge's side: reads every reply in order and checks its framing and its bytes.
void check_replies(int fd, const std::vector<vel::InputRequest>& requests) {
  std::vector<uint8_t> bytes;
  for (const vel::InputRequest& request : requests) {
    uint8_t head[vel::kInputReplyBytes];
    if (!vel::read_exact(fd, head, sizeof head)) break;  // the server closed the channel
    const int64_t value = vel::decode_input_reply(head);
    if (request.length == 0) {
      FUZZ_CHECK(value >= -1);
      continue;
    }
    FUZZ_CHECK(value >= 0 && value <= static_cast<int64_t>(request.length));
    bytes.resize(static_cast<size_t>(value));
    if (!vel::read_exact(fd, bytes.data(), bytes.size())) break;
    FUZZ_CHECK(is_honest(bytes.data(), bytes.size(), static_cast<uint64_t>(request.position)));
  }
  char rest;
  while (::recv(fd, &rest, 1, 0) > 0) {
    FUZZ_CHECK(false);  // nothing may follow the last reply
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::vector<vel::InputRequest> requests(fdp.ConsumeIntegralInRange<size_t>(0, 48));
  for (vel::InputRequest& r : requests) r = {fuzzed_position(fdp), fuzzed_length(fdp)};

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  for (const vel::InputRequest& r : requests) {
    uint8_t wire[vel::kInputRequestBytes];
    vel::encode_input_request(r, wire);
    FUZZ_CHECK(::send(sv[1], wire, sizeof wire, MSG_NOSIGNAL) == sizeof wire);
  }
  ::shutdown(sv[1], SHUT_WR);

  const mvw::UpstreamGet get = [&fdp](int64_t offset, std::unique_ptr<mvw::UpstreamBody>& out) -> mvw::Error {
    if (fdp.ConsumeIntegralInRange(0, 7) == 0) return mvw::Error("unreachable");
    auto body = std::make_unique<ScriptedBody>(fdp, offset);
    static const long kStatuses[] = {206, 206, 200, 416, 302, 500};
    body->status = fdp.PickValueInArray(kStatuses);
    if (fdp.ConsumeBool()) body->contentRange = fdp.ConsumeRandomLengthString(40);
    body->contentLength = fdp.ConsumeBool() ? fdp.ConsumeIntegral<int64_t>() : -1;
    out = std::move(body);
    return mvw::Error();
  };

  std::thread bridge(check_replies, sv[1], std::cref(requests));
  mvw::serveInput(sv[0], get);
  bridge.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
