// The calls of the device's player library, tinyalsa and display driver as the stand-ins provide
// them, written from the documented calls only: an opaque player handle with negative results for
// failure, tinyalsa's open/ready/write calls, and the display device with its two layer requests.
#pragma once

#include <cstdint>

extern "C" {

// Player library: the nine calls of the stock player.
void* TPlayerCreate(int kind);
int TPlayerStart(void* player);
int TPlayerPause(void* player);
int TPlayerDestroy(void* player);
int TPlayerGetCurrentPosition(void* player, int* ms);
int TPlayerGetDuration(void* player, int* ms);
int TPlayerIsPlaying(void* player);
int TPlayerSeekTo(void* player, int ms);
int TPlayerSetVolume(void* player, int volume);
// Stand-in only, never traced: whether frames are flowing (started and not at the end), and
// whether the position has reached the duration.
int standin_player_flowing(void* player);
int standin_player_at_end(void* player);

// tinyalsa.
struct pcm;
struct pcm_config {
  unsigned int channels;
  unsigned int rate;
  unsigned int period_size;
  unsigned int period_count;
  int format;
};
#define STANDIN_PCM_IN 0x10000000u
struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags, struct pcm_config* config);
int pcm_is_ready(struct pcm* pcm);
int pcm_close(struct pcm* pcm);
int pcm_write(struct pcm* pcm, const void* data, unsigned int count);
int pcm_mmap_write(struct pcm* pcm, const void* data, unsigned int count);
int pcm_writei(struct pcm* pcm, const void* data, unsigned int frame_count);
int pcm_mmap_commit(struct pcm* pcm, unsigned int offset, unsigned int frames);

// Display driver: opens the display device; layer requests go to it with ioctl.
int standin_disp_open(void);
}

// Layer config entry fields of the display driver (little-endian), per request.
struct StandinLayout {
  unsigned long request;
  unsigned size;
  unsigned z, win_x, win_y, win_w, win_h, buf_w, buf_h, crop_w, crop_h, enable, channel;
};
inline constexpr StandinLayout kStandinLayouts[] = {
    {0x47, 184, 4, 8, 12, 16, 20, 56, 60, 136, 144, 168, 172},
    {0x49, 192, 4, 8, 12, 16, 20, 36, 40, 104, 112, 176, 180},
};
