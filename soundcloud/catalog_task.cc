/*
 * Defines an empty cache type, a factory for shared instances, and a catalog coroutine that
 * completes at once, ignoring its arguments.
 */
#include "tasks.h"

namespace vel::soundcloud {

struct CatalogCache {};

std::shared_ptr<CatalogCache> make_catalog_cache() { return std::make_shared<CatalogCache>(); }

asio::awaitable<void> run_catalog_task(TaskHandle, json, std::shared_ptr<const ServiceConfig>,
                                       std::shared_ptr<CatalogCache>) {
  co_return;
}

}  // namespace vel::soundcloud
