/*
 * Joins a catalog command to its task: it awaits the answer, then emits either the event or an
 * error.
 */
#include "catalog/catalog_query.h"
#include "loop/tasks.h"

namespace vel::soundcloud {

std::shared_ptr<CatalogCache> make_catalog_cache() { return std::make_shared<CatalogCache>(); }

asio::awaitable<void> run_catalog_task(TaskHandle task, json command, std::shared_ptr<const ServiceConfig> config,
                                       std::shared_ptr<CatalogCache> cache) {
  // The command is copied, not moved, because the error branch still needs it after the wait.
  Result<json> answer = co_await run_catalog_request(command, std::move(config), std::move(cache));
  if (answer.ok()) {
    task_emit(*task, *answer);
  } else {
    task_emit_error(*task, answer.reason(), command);
  }
}

}  // namespace vel::soundcloud
