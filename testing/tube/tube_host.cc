// tube-host: a stand-in for the host application that loads the tube engine. It dlopens the engine,
// checks the entry-point table, fills the open record the way the host does from the worker's
// "streams" facts, runs scripted actions at given times and polls the status into a trace: one JSON
// object per line on stdout ("table", "status", "log", "action", "done").
//
// With --paint it paints into a 1024x768 surface at about 60 Hz (a window with --window), and reads
// back the frame number that test clips carry in their top rows as 64-pixel-wide bit blocks ("paint"
// lines). The action "snap PATH" saves the surface as last painted to a BMP file ("snap" line with the
// engine position of that paint).
//
// A script time written "@T" counts from the first status that says "playing" instead of from the
// start, so a script can act on a playing engine however long the open took. The action "until N"
// ends the run at the next status in state N, as --until-state does from the start.
//
// Every line's time is written to the microsecond from one clock, so a line written after an action
// never reads earlier than the action itself.
//
// It also replaces a few library functions for the engine (the executable is linked with -rdynamic,
// so its definitions come first): pthread_create, so a test can make the engine's next thread start
// fail; SDL_OpenAudioDevice and SDL_GetAudioDeviceStatus, to stand for a USB or analog device that
// fails or stops (the open also counts the sound the device takes); avcodec_send_packet, to slow video
// decoding down.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SDL2/SDL.h>

#include "tube_api.h"

namespace {

std::atomic<int> fail_next_threads{0};
std::atomic<bool> fail_usb_open{false};
std::atomic<bool> fail_analog_open{false};
std::atomic<bool> device_stopped{false};
std::atomic<int> slow_decode_ms{0};
std::atomic<int> open_delay_ms{0};
// Sound the device has taken from the engine's callback, in microseconds of audio (status "audio_us"),
// so a test can hold the clock against the audio actually played rather than against the wall clock.
std::atomic<long long> audio_played_us{0};
std::atomic<SDL_AudioCallback> engine_callback{nullptr};
std::atomic<int> audio_frame_bytes{4}, audio_rate{48000};

void SDLCALL counting_callback(void* userdata, Uint8* stream, int len) {
  engine_callback.load()(userdata, stream, len);
  int frame = audio_frame_bytes, rate = audio_rate;
  if (frame > 0 && rate > 0) audio_played_us += static_cast<long long>(len / frame) * 1000000LL / rate;
}
std::mutex out_mu;
std::chrono::steady_clock::time_point t_start;

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count(); }

std::string json_str(const char* s) {
  std::string o = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
    switch (*p) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      default:
        if (*p < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", *p);
          o += b;
        } else {
          o += static_cast<char>(*p);
        }
    }
  }
  return o + "\"";
}

void emit(const std::string& line) {
  std::lock_guard<std::mutex> hold(out_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void on_log(const char* line) {
  char t[32];
  std::snprintf(t, sizeof t, "%.6f", now_s());
  emit(std::string("{\"k\":\"log\",\"t\":") + t + ",\"len\":" + std::to_string(std::strlen(line)) +
       ",\"line\":" + json_str(line) + "}");
}

std::string status_json(const MVTubeStatus& s) {
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "{\"k\":\"status\",\"t\":%.6f,\"state\":%d,\"position\":%.3f,\"duration\":%.3f,"
                "\"buffered\":%.3f,\"width\":%d,\"height\":%d,\"fps\":%.3f,\"tag\":%lld,"
                "\"decoded\":%u,\"dropped\":%u,\"av_diff_ms\":%d,\"live\":%u,\"audio_only\":%u,"
                "\"reserved\":%u,\"audio_started\":%u,\"switching\":%u,\"output\":%d,"
                "\"speed\":%.3f,\"audio_us\":%lld,",
                now_s(), s.state, s.position, s.duration, s.buffered, s.width, s.height, s.fps,
                static_cast<long long>(s.tag), s.decoded, s.dropped, s.av_diff_ms, s.live,
                s.audio_only, s.reserved, s.audio_started, s.switching, s.output, s.speed,
                audio_played_us.load());
  std::string o = buf;
  std::string vc(s.video_codec, strnlen(s.video_codec, sizeof s.video_codec));
  std::string ad(s.audio_desc, strnlen(s.audio_desc, sizeof s.audio_desc));
  std::string msg(s.message, strnlen(s.message, sizeof s.message));
  o += "\"video_codec\":" + json_str(vc.c_str()) + ",\"audio_desc\":" + json_str(ad.c_str()) +
       ",\"message\":" + json_str(msg.c_str()) + "}";
  return o;
}

struct Action {
  double at;
  bool after_playing;  // "@T": T seconds after the first "playing" status
  std::string name;
  std::string arg;
};

std::vector<Action> parse_script(const std::string& script) {
  std::vector<Action> out;
  size_t i = 0;
  while (i < script.size()) {
    size_t end = script.find(';', i);
    if (end == std::string::npos) end = script.size();
    std::string item = script.substr(i, end - i);
    i = end + 1;
    size_t colon = item.find(':');
    if (colon == std::string::npos) continue;
    Action a;
    a.after_playing = item[0] == '@';
    a.at = std::atof(item.substr(a.after_playing ? 1 : 0, colon).c_str());
    std::string rest = item.substr(colon + 1);
    size_t sp = rest.find(' ');
    a.name = rest.substr(0, sp);
    a.arg = sp == std::string::npos ? "" : rest.substr(sp + 1);
    out.push_back(a);
  }
  return out;
}

const char* opt_str(std::map<std::string, std::string>& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : it->second.c_str();
}

double opt_num(std::map<std::string, std::string>& o, const char* key, double dflt) {
  auto it = o.find(key);
  return it == o.end() ? dflt : std::atof(it->second.c_str());
}

// The thread sanitizer runs a thread of its own from the first thread started on. main() starts one
// before anything is counted, and every count leaves it out.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif
#else
constexpr int kSanitizerThreads = 0;
#endif

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - kSanitizerThreads;
}

// A field of /proc/self/status in KiB ("VmHWM:", "RssAnon:", "RssFile:"), or 0.
long status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long v = 0;
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0) v = std::atol(line + n);
  }
  std::fclose(f);
  return v;
}

// The largest anonymous and file-backed resident sizes seen (sampled once a second), so that a
// peak can be told apart into memory of our own and pages of the libraries.
struct ResidentPeaks {
  long anon = 0, file = 0;
  double next = 0;
  void sample(double t) {
    if (t < next) return;
    next = t + 1;
    anon = std::max(anon, status_kib("RssAnon:"));
    file = std::max(file, status_kib("RssFile:"));
  }
};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
  using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
  int left = fail_next_threads.load();
  while (left > 0) {
    if (fail_next_threads.compare_exchange_weak(left, left - 1)) return EAGAIN;
  }
  return real(thread, attr, body, arg);
}

extern "C" SDL_AudioDeviceID SDL_OpenAudioDevice(const char* device, int iscapture, const SDL_AudioSpec* desired,
                                                 SDL_AudioSpec* obtained, int allowed_changes) {
  using Fn = SDL_AudioDeviceID (*)(const char*, int, const SDL_AudioSpec*, SDL_AudioSpec*, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SDL_OpenAudioDevice"));
  bool usb = desired && desired->format == AUDIO_F32SYS;
  if (open_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(open_delay_ms.load()));
  if ((usb && fail_usb_open) || (!usb && fail_analog_open)) {
    SDL_SetError("%s device unplugged (test)", usb ? "USB" : "analog");
    return 0;
  }
  if (!desired || !desired->callback || allowed_changes != 0) return real(device, iscapture, desired, obtained, allowed_changes);
  // Without allowed changes SDL converts, so the callback always sees the format asked for.
  SDL_AudioSpec counted = *desired;
  engine_callback = desired->callback;
  audio_frame_bytes = desired->channels * SDL_AUDIO_BITSIZE(desired->format) / 8;
  audio_rate = desired->freq;
  counted.callback = counting_callback;
  return real(device, iscapture, &counted, obtained, allowed_changes);
}

extern "C" SDL_AudioStatus SDL_GetAudioDeviceStatus(SDL_AudioDeviceID dev) {
  using Fn = SDL_AudioStatus (*)(SDL_AudioDeviceID);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SDL_GetAudioDeviceStatus"));
  if (device_stopped) return SDL_AUDIO_STOPPED;
  return real(dev);
}

// The engine's libavcodec is loaded with it (not global): find the real function there.
extern "C" int avcodec_send_packet(void* ctx, const void* pkt) {
  using Fn = int (*)(void*, const void*);
  static Fn real = [] {
    void* lib = dlopen("libavcodec.so.59", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) lib = dlopen("libavcodec.so.60", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) lib = dlopen("libavcodec.so.61", RTLD_NOW | RTLD_NOLOAD);
    return reinterpret_cast<Fn>(lib ? dlsym(lib, "avcodec_send_packet") : nullptr);
  }();
  // The first field of AVCodecContext after its class pointer is the media type; 0 is video.
  struct Head {
    const void* av_class;
    int log_level_offset;
    int codec_type;
  };
  int ms = slow_decode_ms;
  if (ms > 0 && static_cast<const Head*>(ctx)->codec_type == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return real(ctx, pkt);
}

// Reads the frame number from the bit blocks of a painted picture: bit i is a 64-pixel-wide block of
// the source picture's top 90 rows, white for 1.
int read_frame_number(SDL_Surface* s, const SDL_Rect& dst, int src_w, int src_h, int bits) {
  if (src_w <= 0 || src_h <= 0) return -1;
  int n = 0;
  for (int i = 0; i < bits; i++) {
    int x = dst.x + static_cast<int>((64.0 * i + 32) * dst.w / src_w);
    int y = dst.y + static_cast<int>(45.0 * dst.h / src_h);
    if (x < 0 || y < 0 || x >= s->w || y >= s->h) return -1;
    uint32_t px = static_cast<uint32_t*>(s->pixels)[y * (s->pitch / 4) + x];
    int green = (px >> 8) & 0xff;
    if (green > 128) n |= 1 << i;
  }
  return n;
}

// The last row of the rectangle's middle column that is not black: where the picture ends.
int bottom_row(SDL_Surface* s, const SDL_Rect& r) {
  int x = r.x + r.w / 2;
  if (x < 0 || x >= s->w) return -1;
  for (int y = std::min(s->h, r.y + r.h) - 1; y >= std::max(0, r.y); y--) {
    if (static_cast<uint32_t*>(s->pixels)[y * (s->pitch / 4) + x] & 0xffffff) return y;
  }
  return -1;
}

// The last column of the surface's row through the rectangle's middle that is not black: where the
// picture ends on the right (nothing right of the rectangle may be drawn).
int right_column(SDL_Surface* s, const SDL_Rect& r) {
  int y = r.y + r.h / 2;
  if (y < 0 || y >= s->h) return -1;
  for (int x = s->w - 1; x >= 0; x--) {
    if (static_cast<uint32_t*>(s->pixels)[y * (s->pitch / 4) + x] & 0xffffff) return x;
  }
  return -1;
}

int main(int argc, char** argv) {
  t_start = std::chrono::steady_clock::now();
  if (kSanitizerThreads > 0) std::thread([] {}).join();
  std::map<std::string, std::string> o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    size_t eq = a.find('=');
    if (eq == std::string::npos) {
      o[a.substr(2)] = "1";
    } else {
      o[a.substr(2, eq - 2)] = a.substr(eq + 1);
    }
  }
  const char* engine_path = opt_str(o, "engine");
  if (!engine_path) {
    std::fprintf(stderr, "usage: tube-host --engine=PATH [--video-url=.. --audio-url=.. --single-url=.. "
                         "--local-video=.. --local-audio=.. --video-size=N --audio-size=N --height=N --fps=F "
                         "--tag=N --live --audio-only --start=S --duration-hint=S --label=.. --headers=.. "
                         "--user-agent=..] [--mode=1|2] [--script='T:action arg;...'] [--run=SECONDS] "
                         "[--poll=MS] [--until-state=N]\n");
    return 2;
  }
  void* lib = dlopen(engine_path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  auto get_api = reinterpret_cast<const MVTubeApi* (*)()>(dlsym(lib, "vel_tube_api_v1"));
  const MVTubeApi* api = get_api ? get_api() : nullptr;
  bool table_ok = api && api->version == 2 && api->init && api->quit && api->open && api->set_paused && api->seek &&
                  api->set_gain && api->status && api->draw && api->set_logger && api->paint && api->set_audio_mode;
  emit(std::string("{\"k\":\"table\",\"ok\":") + (table_ok ? "true" : "false") + "}");
  if (!table_ok) return 1;

  // The open record, filled the way the host fills it from the worker's "streams" facts.
  MVTubeParams params{};
  params.video_url = opt_str(o, "video-url");
  params.audio_url = opt_str(o, "audio-url");
  params.single_url = opt_str(o, "single-url");
  params.local_video = opt_str(o, "local-video");
  params.local_audio = opt_str(o, "local-audio");
  params.label = opt_str(o, "label");
  params.headers = opt_str(o, "headers");
  params.user_agent = opt_str(o, "user-agent");
  params.video_size = static_cast<int64_t>(opt_num(o, "video-size", 0));
  params.audio_size = static_cast<int64_t>(opt_num(o, "audio-size", 0));
  params.height_hint = static_cast<int32_t>(opt_num(o, "height", 0));
  params.fps_hint = opt_num(o, "fps", 0);
  params.tag = static_cast<int64_t>(opt_num(o, "tag", 0));
  params.live = o.count("live") ? 1 : 0;
  params.audio_only = o.count("audio-only") ? 1 : 0;
  params.start = opt_num(o, "start", 0);
  params.duration_hint = opt_num(o, "duration-hint", 0);

  if (!o.count("no-logger")) api->set_logger(on_log);
  MVTubeStatus st;
  // The entry point may be called before init: a fresh engine reports no session.
  bool ok = api->init(static_cast<int>(opt_num(o, "mode", 1)));
  emit(std::string("{\"k\":\"init\",\"ok\":") + (ok ? "true" : "false") + "}");
  api->status(&st);
  emit(status_json(st));

  const char* script_text = opt_str(o, "script");
  std::vector<Action> actions = parse_script(script_text ? script_text : "0:open");
  double run = opt_num(o, "run", 10);
  int poll_ms = static_cast<int>(opt_num(o, "poll", 50));
  int until_state = static_cast<int>(opt_num(o, "until-state", -1));
  // Painting: the host's 1024x768 surface (a window's when asked) and the video rectangle.
  bool do_paint = o.count("paint") || o.count("window");
  SDL_Window* window = nullptr;
  SDL_Surface* surface = nullptr;
  SDL_Rect rect{0, 0, 1024, 768};
  if (const char* r = opt_str(o, "rect")) std::sscanf(r, "%d,%d,%d,%d", &rect.x, &rect.y, &rect.w, &rect.h);
  if (o.count("window")) {
    if (SDL_Init(SDL_INIT_VIDEO) == 0) window = SDL_CreateWindow("tube-host", 0, 0, 1024, 768, 0);
    if (window) surface = SDL_GetWindowSurface(window);
  }
  if (do_paint && !surface) surface = SDL_CreateRGBSurfaceWithFormat(0, 1024, 768, 32, SDL_PIXELFORMAT_ARGB8888);
  int frame_bits = static_cast<int>(opt_num(o, "frame-bits", 0));
  double next_paint = 0;
  bool paint_force = false;
  bool periodic_paint = true;

  // What the last paint put on the surface: the frame number it carries and where it ends.
  auto picture_fields = [&]() {
    MVTubeStatus ps;
    api->status(&ps);
    int pw = ps.width, ph = ps.height;
    SDL_Rect dst = rect;
    if (pw > 0 && ph > 0 && rect.w > 0 && rect.h > 0) {
      int h2 = static_cast<int>(static_cast<int64_t>(rect.w) * ph / pw), w2 = rect.w;
      if (h2 > rect.h) {
        h2 = rect.h;
        w2 = static_cast<int>(static_cast<int64_t>(pw) * rect.h / ph);
      }
      dst = SDL_Rect{rect.x + (rect.w - w2) / 2, rect.y + (rect.h - h2) / 2, w2, h2};
    }
    return ",\"frame\":" + std::to_string(read_frame_number(surface, dst, pw, ph, frame_bits)) +
           ",\"bottom\":" + std::to_string(bottom_row(surface, rect)) +
           ",\"right\":" + std::to_string(right_column(surface, rect)) + ",\"dst\":[" + std::to_string(dst.x) + "," +
           std::to_string(dst.y) + "," + std::to_string(dst.w) + "," + std::to_string(dst.h) + "]";
  };

  size_t next = 0;
  double next_poll = 0;
  bool quit_done = false;
  double playing_since = -1;  // time of the first "playing" status
  auto due_at = [&](const Action& a) {
    if (!a.after_playing) return a.at;
    return playing_since < 0 ? run + 1 : playing_since + a.at;
  };
  double last_paint_t = -1, last_paint_position = -1;  // the last picture painted, for "snap"
  // How far the host itself fell behind while the session played: the longest time between two
  // periodic paints and the longest step of the position between them. A picture that is late for
  // either reason is rightly dropped, so a test of drops can tell a crowded machine from the engine.
  double last_paint_at = -1, position_at_last_paint = 0, paint_gap = 0, position_step = 0;
  ResidentPeaks peaks;
  while (now_s() < run) {
    double t = now_s();
    while (next < actions.size() && due_at(actions[next]) <= t) {
      const Action& a = actions[next++];
      emit("{\"k\":\"action\",\"t\":" + std::to_string(t) + ",\"name\":" + json_str(a.name.c_str()) +
           ",\"arg\":" + json_str(a.arg.c_str()) + "}");
      if (a.name == "open") {
        api->open(&params);
      } else if (a.name == "open-start") {
        MVTubeParams p2 = params;
        p2.start = std::atof(a.arg.c_str());
        api->open(&p2);
      } else if (a.name == "seek") {
        api->seek(std::atof(a.arg.c_str()));
      } else if (a.name == "pause") {
        api->set_paused(std::atoi(a.arg.c_str()) != 0);
      } else if (a.name == "gain") {
        api->set_gain(std::strtof(a.arg.c_str(), nullptr));
      } else if (a.name == "mode") {
        bool r = api->set_audio_mode(std::atoi(a.arg.c_str()));
        emit(std::string("{\"k\":\"result\",\"name\":\"mode\",\"ok\":") + (r ? "true" : "false") + "}");
      } else if (a.name == "fail-threads") {
        fail_next_threads = std::atoi(a.arg.c_str());
      } else if (a.name == "usb-fail") {
        fail_usb_open = std::atoi(a.arg.c_str()) != 0;
      } else if (a.name == "analog-fail") {
        fail_analog_open = std::atoi(a.arg.c_str()) != 0;
      } else if (a.name == "device-stopped") {
        device_stopped = std::atoi(a.arg.c_str()) != 0;
      } else if (a.name == "open-delay") {
        open_delay_ms = std::atoi(a.arg.c_str());
      } else if (a.name == "slow-decode") {
        slow_decode_ms = std::atoi(a.arg.c_str());
      } else if (a.name == "rect") {
        std::sscanf(a.arg.c_str(), "%d,%d,%d,%d", &rect.x, &rect.y, &rect.w, &rect.h);
      } else if (a.name == "draw") {
        paint_force = true;
      } else if (a.name == "painting") {
        periodic_paint = std::atoi(a.arg.c_str()) != 0;
      } else if (a.name == "paint-once" || a.name == "draw-once") {
        if (surface) {
          if (frame_bits > 0) SDL_FillRect(surface, nullptr, 0);
          bool r = a.name == "draw-once" ? api->draw(surface, &rect) : api->paint(surface, &rect, false);
          emit("{\"k\":\"result\",\"name\":" + json_str(a.name.c_str()) + ",\"ok\":" + (r ? "true" : "false") +
               (r && frame_bits > 0 ? picture_fields() : "") + "}");
        }
      } else if (a.name == "snap") {
        bool r = surface && last_paint_t >= 0 && SDL_SaveBMP(surface, a.arg.c_str()) == 0;
        char buf[128];
        std::snprintf(buf, sizeof buf, ",\"painted_at\":%.3f,\"position\":%.3f}", last_paint_t, last_paint_position);
        emit("{\"k\":\"snap\",\"t\":" + std::to_string(t) + ",\"path\":" + json_str(a.arg.c_str()) +
             ",\"ok\":" + (r ? "true" : "false") + buf);
      } else if (a.name == "quit") {
        api->quit();
        quit_done = true;
      } else if (a.name == "threads") {
        emit("{\"k\":\"threads\",\"t\":" + std::to_string(t) + ",\"n\":" + std::to_string(thread_count()) + "}");
      } else if (a.name == "until") {
        until_state = std::atoi(a.arg.c_str());
      } else if (a.name == "end") {
        run = 0;
      }
    }
    if (quit_done) break;
    if (surface && ((periodic_paint && t >= next_paint) || paint_force)) {
      if (frame_bits > 0) SDL_FillRect(surface, nullptr, 0);  // stale pixels must not pass for a picture
      if (!paint_force) {
        MVTubeStatus before;
        api->status(&before);
        if (before.state == MVTUBE_PLAYING && last_paint_at >= 0) {
          paint_gap = std::max(paint_gap, t - last_paint_at);
          position_step = std::max(position_step, before.position - position_at_last_paint);
        }
        last_paint_at = before.state == MVTUBE_PLAYING ? t : -1;
        position_at_last_paint = before.position;
      }
      bool painted = paint_force ? api->draw(surface, &rect) : api->paint(surface, &rect, false);
      paint_force = false;
      next_paint = t + 1.0 / 60;
      if (painted) {
        MVTubeStatus ps;
        api->status(&ps);
        last_paint_t = now_s();
        last_paint_position = ps.position;
        std::string line = "{\"k\":\"paint\",\"t\":" + std::to_string(now_s()) +
                           ",\"position\":" + std::to_string(ps.position) + ",\"state\":" + std::to_string(ps.state) +
                           ",\"av_diff_ms\":" + std::to_string(ps.av_diff_ms);
        if (frame_bits > 0) line += picture_fields();
        emit(line + "}");
        if (window) SDL_UpdateWindowSurface(window);
      }
    }
    peaks.sample(t);
    if (t >= next_poll) {
      api->status(&st);
      emit(status_json(st));
      next_poll = t + poll_ms / 1000.0;
      if (playing_since < 0 && st.state == MVTUBE_PLAYING) playing_since = t;
      if (until_state >= 0 && st.state == until_state) break;
    }
    double wake = std::min(next_poll, surface ? next_paint : next_poll);
    if (next < actions.size()) wake = std::min(wake, due_at(actions[next]));
    double nap = std::clamp(wake - now_s(), 0.001, 1.0 / 60);
    std::this_thread::sleep_for(std::chrono::duration<double>(nap));
  }
  if (!quit_done) api->quit();
  if (surface && !window) SDL_FreeSurface(surface);
  if (window) SDL_DestroyWindow(window);
  emit("{\"k\":\"done\",\"t\":" + std::to_string(now_s()) + ",\"peak_rss_kib\":" + std::to_string(status_kib("VmHWM:")) +
       ",\"peak_anon_kib\":" + std::to_string(peaks.anon) + ",\"peak_file_kib\":" + std::to_string(peaks.file) +
       ",\"threads\":" + std::to_string(thread_count()) + ",\"paint_gap_ms\":" +
       std::to_string(std::lround(paint_gap * 1000)) + ",\"position_step_ms\":" +
       std::to_string(std::lround(position_step * 1000)) + "}");
  return 0;
}
