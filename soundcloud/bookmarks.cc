#include "tasks.h"

namespace vel::soundcloud {

std::optional<std::string> handle_favorite(const json&, bool) { return std::string("credentials_save_failed"); }

}  // namespace vel::soundcloud
