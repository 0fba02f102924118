// The audio route named by VEL_MV_PCM, as each audio library's open hook reads it: "speaker" or
// "plughw:" followed by a card and a device. ALSA gets a device name (and checks the rest itself);
// tinyalsa gets a card and a device number, both 0..31.
#pragma once

#include <cstdint>

namespace vel::shim {

constexpr int kRouteRefused = -22;

// The ALSA device name for `route` (null: unset), or null when the route is refused.
const char* alsa_route(const char* route);

// The tinyalsa card and device for `route`; false when it is unset or refused.
bool tiny_route(const char* route, uint32_t* card, uint32_t* device);

}  // namespace vel::shim
