/*
 * Accepts a JSON value and returns without reading it.
 */
#include "tasks.h"

namespace vel::soundcloud {

void handle_source_link(const json&) {}

}  // namespace vel::soundcloud
