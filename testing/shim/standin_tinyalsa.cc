// Stand-in for tinyalsa: playback devices that accept every write without pacing. Knob:
//   VEL_STANDIN_TINY_MISSING_CARD=N   opens of card N give a handle that pcm_is_ready refuses
// Every call is traced with the card and device of its handle.
#include <cstdlib>

#include "standin_api.h"
#include "standin_trace.h"

using vel::standin::knob;
using vel::standin::trace;

struct pcm {
  unsigned card, device, flags;
  bool ready;
};

extern "C" {

struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags, struct pcm_config*) {
  pcm* p = new pcm{card, device, flags, true};
  if (knob("VEL_STANDIN_TINY_MISSING_CARD", -1) == static_cast<long long>(card)) p->ready = false;
  trace("pcm_open card=%u device=%u flags=0x%x -> %s", card, device, flags, p->ready ? "ready" : "not-ready");
  return p;
}

int pcm_is_ready(struct pcm* p) { return p != nullptr && p->ready ? 1 : 0; }

int pcm_close(struct pcm* p) {
  if (p == nullptr) return 0;
  trace("pcm_close card=%u device=%u -> 0", p->card, p->device);
  delete p;
  return 0;
}

namespace {
int bytes_call(const char* name, struct pcm* p, unsigned int count) {
  int r = p != nullptr && p->ready ? 0 : -1;
  trace("%s card=%u device=%u count=%u -> %d", name, p ? p->card : 0, p ? p->device : 0, count, r);
  return r;
}
int frames_call(const char* name, struct pcm* p, unsigned int frames) {
  int r = p != nullptr && p->ready ? static_cast<int>(frames) : -1;
  trace("%s card=%u device=%u frames=%u -> %d", name, p ? p->card : 0, p ? p->device : 0, frames, r);
  return r;
}
}  // namespace

int pcm_write(struct pcm* p, const void*, unsigned int count) { return bytes_call("pcm_write", p, count); }
int pcm_mmap_write(struct pcm* p, const void*, unsigned int count) { return bytes_call("pcm_mmap_write", p, count); }
int pcm_writei(struct pcm* p, const void*, unsigned int frames) { return frames_call("pcm_writei", p, frames); }
int pcm_mmap_commit(struct pcm* p, unsigned int, unsigned int frames) { return frames_call("pcm_mmap_commit", p, frames); }

}  // extern "C"
