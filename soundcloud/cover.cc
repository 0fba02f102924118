#include "tasks.h"

namespace vel::soundcloud {

asio::awaitable<void> fetch_cover(TaskHandle, json) { co_return; }

}  // namespace vel::soundcloud
