// Stand-in for the device's stock video player `tplayerdemo`, for tests only. It behaves like the
// real player towards everything the system relies on: one media argument, the input lines
// "pause", "play", "set volume:%d" and "quit", the player library's TPlayer calls, audio through
// ALSA or tinyalsa, and the display driver's layer requests. The player library, tinyalsa and the
// display driver are stand-in shared libraries linked as dependencies, so a preloaded library sits
// in front of them exactly as on the device.
//
// Built as build/testing/shim/tplayerdemo (CMake target `standin-tplayerdemo`; the shim is target
// `vel-mv`); neither exists in the sanitizer build. ALSA output needs a sound device: on a machine
// without one, point HOME at a folder whose .asoundrc says `pcm.!default { type null }` (see
// shimharness.py), or use VEL_STANDIN_AUDIO=tinyalsa or none.
//
// Usage: tplayerdemo MEDIA            (no argument: usage on stderr, exit 2)
//
// What it does, in order:
//   1. prints VEL_STANDIN_STDOUT / VEL_STANDIN_STDERR (verbatim, a newline added if missing) and
//      "tplayerdemo: open <MEDIA>" on stdout; exits now when VEL_STANDIN_EXIT_AFTER_MS is 0;
//   2. waits VEL_STANDIN_CREATE_DELAY_MS (default 0), then TPlayerCreate(0); a null player prints
//      "tplayerdemo: TPlayerCreate failed" on stderr and exits 1;
//   3. opens the display device and the audio output (VEL_STANDIN_AUDIO, below); a failed audio
//      open prints "tplayerdemo: audio open failed: <reason>" on stderr and plays without sound;
//   4. TPlayerStart; a failure prints "tplayerdemo: TPlayerStart failed" on stderr and the player
//      keeps running without picture or sound (until quit);
//   5. every 100 ms while the player library says frames flow (started, not paused, not at the
//      end): on the first pass one layer request (picture), then one audio write each pass;
//   6. reads commands on stdin until "quit" or end of input, then disables the layer, closes the
//      audio, TPlayerDestroy, prints "tplayerdemo: bye" and exits 0.
//
// Standard input, one command per line:
//   pause               TPlayerPause
//   play                TPlayerStart
//   set volume:N        TPlayerSetVolume(N)
//   quit                shut down as in 6 (unless VEL_STANDIN_IGNORE_QUIT)
//   layer off           (tests only) disables the video layer now, as the player does at quit
//   anything else       "tplayerdemo: unknown command" on stderr
//
// Environment knobs of this program (values are integers unless shown; the shim's own VEL_MV_*
// variables are read by the preloaded shim, not by this program):
//   VEL_STANDIN_TRACE=PATH        append a line per call to PATH (this program: lines "demo ...")
//   VEL_STANDIN_STDOUT, VEL_STANDIN_STDERR=TEXT   log text printed at start
//   VEL_STANDIN_EXIT_AFTER_MS=N   exit by itself N ms after start (0: before creating the player)
//   VEL_STANDIN_EXIT_CODE=N       status of that exit (default 0)
//   VEL_STANDIN_EXIT_AT_END=1     shut down as in 6 once the position reaches the duration
//   VEL_STANDIN_IGNORE_QUIT=1     "quit" and end of input are traced and ignored
//   VEL_STANDIN_IGNORE_SIGTERM=1  SIGTERM is ignored (SIGKILL still ends it)
//   VEL_STANDIN_CREATE_DELAY_MS=N delay before TPlayerCreate
//   VEL_STANDIN_AUDIO=alsa|tinyalsa|none   audio library (default alsa)
//   VEL_STANDIN_ALSA_DEVICE=NAME  ALSA device the player asks for (default "default")
//   VEL_STANDIN_ALSA_WRITE=writei|mmap_writei   (default writei)
//   VEL_STANDIN_TINY_CARD, VEL_STANDIN_TINY_DEVICE   tinyalsa card and device asked for (default 0, 0)
//   VEL_STANDIN_TINY_WRITE=write|mmap_write|writei|mmap_commit   (default writei)
//   VEL_STANDIN_AUDIO_FRAMES=N    frames per audio write (default 4410; 0 writes nothing each time)
//   VEL_STANDIN_TINY_STRAY=1      tinyalsa: also open a capture handle of the asked card and device
//                                 and send every write there instead of to the playback handle
//   VEL_STANDIN_DISPLAY=0         never send a layer request
//   VEL_STANDIN_DISP_REQUEST=0x47|0x49   layer request (default 0x47)
//   VEL_STANDIN_VIDEO=WxH         plane-0 buffer size of the video layer (default 1920x1080)
//   VEL_STANDIN_CROP=WxH          crop size of the video layer (default none: 0x0)
//   VEL_STANDIN_READ_MEDIA=1      read the media whole (http:// URL over plain HTTP/1.1, or a file)
//                                 and trace "demo media status=S bytes=N" (status 0 for a file)
//   VEL_STANDIN_MEDIA_COPY=PATH   with READ_MEDIA, write the bytes read (HTTP body) to PATH
// Knobs of the player library (standin_player.cc), listed here for convenience:
//   VEL_STANDIN_CREATE_NULL=1     TPlayerCreate returns null (this program then exits 1)
//   VEL_STANDIN_START_FAIL=1, VEL_STANDIN_START_FAILS_FIRST=N   every start fails, or only the first N
//   VEL_STANDIN_NO_POSITION=1     no native position (TPlayerGetCurrentPosition fails)
//   VEL_STANDIN_DURATION_MS=N     media length (default 30000); VEL_STANDIN_NO_DURATION=1 fails the call
//   VEL_STANDIN_STALL_AFTER_MS=N  the position stops at N ms while the player still says it plays
// Knobs of tinyalsa (standin_tinyalsa.cc): VEL_STANDIN_TINY_MISSING_CARD=N (card N never ready).
// Knob of the display driver (standin_disp.cc): VEL_STANDIN_DISP_FAIL=1 (layer requests fail).
// The video layer is entry 0 (channel 0); entry 1 is a user-interface layer on channel 1.
//
// Trace lines (one per call, in call order): "TPlayer<Call> <args> -> <result>" from the player
// library (including the calls the shim makes from its control thread), "pcm_<call> card=C
// device=D ... -> R" from tinyalsa, "disp_ioctl req=0x47 screen=S count=N | ch=.. en=.. z=..
// win=x,y,w,h buf=WxH crop=WxH ... -> R" from the display driver (entries as it received them),
// and "demo <event>" from this program ("demo stdin <line>", "demo alsa_open <device> -> R",
// "demo alsa_write <frames> -> R", "demo layer show|off -> R", "demo shutdown quit|eof|end").
#include <alsa/asoundlib.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "standin_api.h"
#include "standin_trace.h"

using vel::standin::knob;
using vel::standin::now_ms;
using vel::standin::trace;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : fallback;
}

void print_text(FILE* f, const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return;
  std::fputs(v, f);
  if (v[std::strlen(v) - 1] != '\n') std::fputc('\n', f);
  std::fflush(f);
}

void say(FILE* f, const std::string& text) {
  std::fprintf(f, "tplayerdemo: %s\n", text.c_str());
  std::fflush(f);
}

void parse_size(const char* name, const char* fallback, uint32_t* w, uint32_t* h) {
  std::string v = env_or(name, fallback);
  unsigned a = 0, b = 0;
  if (std::sscanf(v.c_str(), "%ux%u", &a, &b) == 2) {
    *w = a;
    *h = b;
  }
}

void put32(uint8_t* e, unsigned off, uint32_t v) { std::memcpy(e + off, &v, 4); }
void put64(uint8_t* e, unsigned off, uint64_t v) { std::memcpy(e + off, &v, 8); }

// ---- display ----

struct Display {
  int fd = -1;
  const StandinLayout* layout = &kStandinLayouts[0];
  bool sent = false;
};

void send_layers(Display& d, bool enable) {
  const StandinLayout& l = *d.layout;
  std::vector<uint8_t> entries(2 * l.size, 0);
  uint32_t w = 1920, h = 1080, cw = 0, ch = 0;
  parse_size("VEL_STANDIN_VIDEO", "1920x1080", &w, &h);
  parse_size("VEL_STANDIN_CROP", "0x0", &cw, &ch);
  uint8_t* video = entries.data();
  put32(video, l.channel, 0);
  video[l.enable] = enable ? 1 : 0;
  video[l.z] = 0;
  put32(video, l.win_x, 0);
  put32(video, l.win_y, 0);
  put32(video, l.win_w, 1024);
  put32(video, l.win_h, 768);
  put32(video, l.buf_w, w);
  put32(video, l.buf_h, h);
  put64(video, l.crop_w, static_cast<uint64_t>(cw) << 32);
  put64(video, l.crop_h, static_cast<uint64_t>(ch) << 32);
  uint8_t* ui = entries.data() + l.size;
  put32(ui, l.channel, 1);
  ui[l.enable] = 1;
  ui[l.z] = 1;
  put32(ui, l.win_w, 1024);
  put32(ui, l.win_h, 768);
  put32(ui, l.buf_w, 1024);
  put32(ui, l.buf_h, 768);
  uint64_t args[4] = {0, reinterpret_cast<uintptr_t>(entries.data()), 2, 0};
  int r = ioctl(d.fd, l.request, args);
  trace("demo layer %s -> %d", enable ? "show" : "off", r);
  if (r < 0) say(stderr, "display layer request failed");
}

// ---- audio ----

struct Audio {
  std::string kind = "none";
  snd_pcm_t* alsa = nullptr;
  bool alsa_mmap = false;
  struct pcm* tiny = nullptr;
  struct pcm* stray = nullptr;  // capture handle that receives the writes (VEL_STANDIN_TINY_STRAY)
  std::string tiny_write = "writei";
  unsigned frames = 4410;
  std::vector<int16_t> silence;
};

void open_audio(Audio& a) {
  a.kind = env_or("VEL_STANDIN_AUDIO", "alsa");
  long long frames = knob("VEL_STANDIN_AUDIO_FRAMES", 4410);
  a.frames = frames < 0 ? 0 : frames > 48000 ? 48000 : static_cast<unsigned>(frames);
  a.silence.assign(2 * (a.frames > 0 ? a.frames : 1), 0);
  if (a.kind == "alsa") {
    std::string device = env_or("VEL_STANDIN_ALSA_DEVICE", "default");
    a.alsa_mmap = env_or("VEL_STANDIN_ALSA_WRITE", "writei") == "mmap_writei";
    int r = snd_pcm_open(&a.alsa, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    trace("demo alsa_open %s -> %d", device.c_str(), r);
    if (r >= 0) {
      r = snd_pcm_set_params(a.alsa, SND_PCM_FORMAT_S16_LE,
                             a.alsa_mmap ? SND_PCM_ACCESS_MMAP_INTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                             44100, 1, 500000);
      trace("demo alsa_params -> %d", r);
    }
    if (r < 0) {
      say(stderr, std::string("audio open failed: ") + snd_strerror(r));
      if (a.alsa != nullptr) snd_pcm_close(a.alsa);
      a.alsa = nullptr;
    }
  } else if (a.kind == "tinyalsa") {
    pcm_config config{2, 44100, 1024, 4, 0};
    auto card = static_cast<unsigned>(knob("VEL_STANDIN_TINY_CARD", 0));
    auto device = static_cast<unsigned>(knob("VEL_STANDIN_TINY_DEVICE", 0));
    a.tiny_write = env_or("VEL_STANDIN_TINY_WRITE", "writei");
    a.tiny = pcm_open(card, device, 0, &config);
    bool ready = a.tiny != nullptr && pcm_is_ready(a.tiny);
    trace("demo tiny_open card=%u device=%u -> %s", card, device, a.tiny == nullptr ? "null" : ready ? "ready" : "not-ready");
    if (!ready) {
      say(stderr, "audio open failed: tinyalsa device not ready");
      if (a.tiny != nullptr) pcm_close(a.tiny);
      a.tiny = nullptr;
    }
    if (knob("VEL_STANDIN_TINY_STRAY", 0) != 0) {
      a.stray = pcm_open(card, device, STANDIN_PCM_IN, &config);
      trace("demo tiny_capture_open card=%u device=%u -> %s", card, device, a.stray == nullptr ? "null" : "ok");
    }
  }
}

void write_audio(Audio& a) {
  if (a.alsa != nullptr) {
    snd_pcm_sframes_t r = a.alsa_mmap ? snd_pcm_mmap_writei(a.alsa, a.silence.data(), a.frames)
                                      : snd_pcm_writei(a.alsa, a.silence.data(), a.frames);
    if (r < 0) r = snd_pcm_recover(a.alsa, static_cast<int>(r), 1);
    trace("demo alsa_write %u -> %ld", a.frames, static_cast<long>(r));
  } else if (a.tiny != nullptr) {
    struct pcm* to = a.stray != nullptr ? a.stray : a.tiny;
    unsigned bytes = a.frames * 4;
    if (a.tiny_write == "write") pcm_write(to, a.silence.data(), bytes);
    else if (a.tiny_write == "mmap_write") pcm_mmap_write(to, a.silence.data(), bytes);
    else if (a.tiny_write == "mmap_commit") pcm_mmap_commit(to, 0, a.frames);
    else pcm_writei(to, a.silence.data(), a.frames);
  }
}

void close_audio(Audio& a) {
  if (a.alsa != nullptr) snd_pcm_close(a.alsa);
  if (a.tiny != nullptr) pcm_close(a.tiny);
  if (a.stray != nullptr) pcm_close(a.stray);
  a.alsa = nullptr;
  a.tiny = nullptr;
  a.stray = nullptr;
}

// ---- media ----

// Reads the media whole: an http:// URL with one plain HTTP/1.1 GET, or a local file.
void* read_media(void* arg) {
  std::string media = static_cast<const char*>(arg);
  std::string copy_path = env_or("VEL_STANDIN_MEDIA_COPY", "");
  FILE* copy = copy_path.empty() ? nullptr : std::fopen(copy_path.c_str(), "wbe");
  long long bytes = 0;
  int status = 0;
  if (media.rfind("http://", 0) == 0) {
    std::string rest = media.substr(7);
    size_t slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host = hostport, port = "80";
    size_t colon = hostport.rfind(':');
    if (colon != std::string::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
    }
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int fd = -1;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
      for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
          close(fd);
          fd = -1;
        }
      }
      freeaddrinfo(res);
    }
    if (fd < 0) {
      say(stderr, "media connect failed");
      status = -1;
    } else {
      std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + hostport + "\r\nConnection: close\r\n\r\n";
      (void)!write(fd, req.data(), req.size());
      std::string head;
      bool in_body = false;
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        if (in_body) {
          bytes += n;
          if (copy != nullptr) std::fwrite(buf, 1, static_cast<size_t>(n), copy);
          continue;
        }
        head.append(buf, static_cast<size_t>(n));
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (head.size() > 65536) break;
          continue;
        }
        in_body = true;
        std::sscanf(head.c_str(), "HTTP/%*s %d", &status);
        size_t body = head.size() - end - 4;
        bytes += static_cast<long long>(body);
        if (copy != nullptr) std::fwrite(head.data() + end + 4, 1, body, copy);
      }
      close(fd);
    }
  } else {
    FILE* f = std::fopen(media.c_str(), "rbe");
    if (f == nullptr) {
      say(stderr, "media open failed");
      status = -1;
    } else {
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        bytes += static_cast<long long>(n);
        if (copy != nullptr) std::fwrite(buf, 1, n, copy);
      }
      std::fclose(f);
    }
  }
  if (copy != nullptr) std::fclose(copy);
  trace("demo media status=%d bytes=%lld", status, bytes);
  return nullptr;
}

// ---- the player ----

struct Demo {
  void* player = nullptr;
  Display disp;
  Audio out;
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;  // guards disp and out against shutdown
  bool closing = false;                            // guarded by mu
};

Demo demo;

void shutdown_and_exit(const char* why) {
  pthread_mutex_lock(&demo.mu);
  demo.closing = true;
  trace("demo shutdown %s", why);
  if (demo.disp.sent) send_layers(demo.disp, false);
  close_audio(demo.out);
  TPlayerDestroy(demo.player);
  say(stdout, "bye");
  std::exit(0);
}

void* playback_thread(void*) {
  bool exit_at_end = knob("VEL_STANDIN_EXIT_AT_END", 0) != 0;
  bool show = knob("VEL_STANDIN_DISPLAY", 1) != 0;
  for (;;) {
    usleep(100000);
    pthread_mutex_lock(&demo.mu);
    if (demo.closing) {
      pthread_mutex_unlock(&demo.mu);
      return nullptr;
    }
    if (standin_player_flowing(demo.player)) {
      if (show && !demo.disp.sent) {
        demo.disp.sent = true;
        send_layers(demo.disp, true);
      }
      write_audio(demo.out);
    }
    bool at_end = standin_player_at_end(demo.player);
    pthread_mutex_unlock(&demo.mu);
    if (exit_at_end && at_end) shutdown_and_exit("end");
  }
}

void* exit_timer(void* arg) {
  long long ms = *static_cast<long long*>(arg);
  usleep(static_cast<useconds_t>(ms * 1000));
  int code = static_cast<int>(knob("VEL_STANDIN_EXIT_CODE", 0));
  trace("demo exit_after %lld code=%d", ms, code);
  say(stderr, "exiting by itself");
  _exit(code);
}

void start_thread(void* (*fn)(void*), void* arg) {
  pthread_t t;
  if (pthread_create(&t, nullptr, fn, arg) == 0) pthread_detach(t);
}

void command(const std::string& line) {
  trace("demo stdin %s", line.c_str());
  int volume = 0;
  char tail = 0;
  if (line == "pause") {
    TPlayerPause(demo.player);
  } else if (line == "play") {
    TPlayerStart(demo.player);
  } else if (std::sscanf(line.c_str(), "set volume:%d%c", &volume, &tail) == 1) {
    TPlayerSetVolume(demo.player, volume);
  } else if (line == "layer off") {
    pthread_mutex_lock(&demo.mu);
    if (demo.disp.sent) send_layers(demo.disp, false);
    pthread_mutex_unlock(&demo.mu);
  } else if (line == "quit") {
    if (knob("VEL_STANDIN_IGNORE_QUIT", 0) != 0) {
      say(stdout, "ignoring quit");
      return;
    }
    shutdown_and_exit("quit");
  } else {
    say(stderr, "unknown command");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tplayerdemo MEDIA\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (knob("VEL_STANDIN_IGNORE_SIGTERM", 0) != 0) signal(SIGTERM, SIG_IGN);
  trace("demo start %s", argv[1]);
  print_text(stdout, "VEL_STANDIN_STDOUT");
  print_text(stderr, "VEL_STANDIN_STDERR");
  say(stdout, std::string("open ") + argv[1]);

  static long long exit_after = knob("VEL_STANDIN_EXIT_AFTER_MS", -1);
  if (exit_after == 0) {
    trace("demo exit_after 0 code=%lld", knob("VEL_STANDIN_EXIT_CODE", 0));
    return static_cast<int>(knob("VEL_STANDIN_EXIT_CODE", 0));
  }
  if (exit_after > 0) start_thread(exit_timer, &exit_after);
  if (knob("VEL_STANDIN_READ_MEDIA", 0) != 0) start_thread(read_media, argv[1]);

  long long delay = knob("VEL_STANDIN_CREATE_DELAY_MS", 0);
  if (delay > 0) usleep(static_cast<useconds_t>(delay * 1000));
  demo.player = TPlayerCreate(0);
  if (demo.player == nullptr) {
    say(stderr, "TPlayerCreate failed");
    return 1;
  }
  demo.disp.fd = standin_disp_open();
  demo.disp.layout = knob("VEL_STANDIN_DISP_REQUEST", 0x47) == 0x49 ? &kStandinLayouts[1] : &kStandinLayouts[0];
  open_audio(demo.out);
  if (TPlayerStart(demo.player) < 0) say(stderr, "TPlayerStart failed");
  start_thread(playback_thread, nullptr);

  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, stdin)) >= 0) {
    std::string s(line, static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    command(s);
  }
  std::free(line);
  trace("demo stdin end");
  if (knob("VEL_STANDIN_IGNORE_QUIT", 0) != 0) {
    for (;;) pause();
  }
  shutdown_and_exit("eof");
}
