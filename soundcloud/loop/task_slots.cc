#include "loop/task_slots.h"

namespace vel::soundcloud {

void task_emit(const TaskControl& task, const json& event) {
  std::lock_guard<std::mutex> lock(event_lock());
  if (task.aborted.load()) return;
  emit_event_locked(event);
}

void task_emit_error(const TaskControl& task, std::string_view reason, const json& request) {
  if (reason == "cancelled") return;
  task_emit(task, error_event(reason, request));
}

void abort_task(std::optional<TaskHandle>& slot) {
  if (!slot) return;
  TaskHandle task = std::move(*slot);
  slot.reset();
  {
    std::lock_guard<std::mutex> lock(event_lock());
    task->aborted = true;
  }
  task->context->cancel();
  asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace vel::soundcloud
