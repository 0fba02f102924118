// feed-driver: runs the worker's split-stream feed on its own, for black-box tests of "/mv.ts" with
// the real bridge and the real HTTPS client.
//
//   feed-driver VIDEO_URL AUDIO_URL START_MS
//
// Prints "url <feed URL>" (or "error <text>") and then waits for its standard input: the line "stop"
// (or the end of input) stops the feed, prints "stopped" and exits. Like the worker, it reads the
// extra trust roots from ./bin/tg5040/vel-mv-ca.pem and finds the bridge with the worker's lookup.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "feed/feed.h"
#include "resolve/http_client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: feed-driver VIDEO_URL AUDIO_URL START_MS\n");
    return 2;
  }
  mvw::HttpClient client;
  mvw::choice c;
  c.DASH = true;
  c.Video.URL = argv[1];
  c.Audio.URL = argv[2];
  auto session = vel::Context::with_cancel(vel::Context::background());
  std::string url;
  std::function<void()> stop;
  if (mvw::Error err = mvw::startRemux(session, client, std::atoll(argv[3]), c, url, stop)) {
    std::printf("error %s\n", err.text().c_str());
    return 1;
  }
  std::printf("url %s\n", url.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line) && line != "stop") {
  }
  stop();
  session->cancel();
  std::printf("stopped\n");
  return 0;
}
