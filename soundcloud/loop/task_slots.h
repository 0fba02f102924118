// Task handles and the five task slots of the command loop.
//
// A task is a coroutine started on its own strand. Its handle can abort it: the abort marks the task
// aborted (under the event lock, so once `abort_task` returns the task cannot write another line),
// cancels the task's context (ending its transfers at once) and delivers a terminal cancellation on the
// task's strand, which stops it at its next wait. The abort never waits for anything. Work in a
// coroutine is never interrupted between two waits; whatever the task owns (a yt-dlp child, pipes) is
// released as its frame unwinds.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "context.h"
#include "loop/events.h"

namespace vel::soundcloud {

struct TaskControl {
  explicit TaskControl(asio::io_context& io) : strand(asio::make_strand(io)) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;  // emitted only on `strand`
  std::atomic<bool> aborted{false};  // set under the event lock
  // Cancelled by the abort itself, on the aborting thread: work the task runs on other threads (its
  // transfers) derives its context from this one and ends at once, before the task has unwound.
  ContextPtr context = Context::with_cancel(Context::background());
};
using TaskHandle = std::shared_ptr<TaskControl>;

// The only way a task writes: nothing once the task has been aborted.
void task_emit(const TaskControl& task, const json& event);
void task_emit_error(const TaskControl& task, std::string_view reason, const json& request);

// Owned and touched by the command loop alone.
struct TaskSlots {
  std::optional<TaskHandle> playback;
  std::optional<TaskHandle> catalog;
  std::optional<TaskHandle> cover;
  std::optional<TaskHandle> lyrics;
  std::optional<TaskHandle> login;
};

// Takes the handle out of the slot and aborts its task; nothing for an empty slot. Never waits.
void abort_task(std::optional<TaskHandle>& slot);

// Starts `body(handle, args...)`, a coroutine function returning asio::awaitable<void>, as an independent
// task on its own strand. Exceptions that end the task (its cancellation among them) end it silently.
template <typename Body, typename... Args>
TaskHandle start_task(asio::io_context& io, Body body, Args... args) {
  auto task = std::make_shared<TaskControl>(io);
  auto wrapper = [](Body body, TaskHandle task, Args... args) -> asio::awaitable<void> {
    try {
      // The work starts from the strand's queue, never inside the command loop's own step, and a task
      // aborted before then (a burst of commands of one kind) never starts it.
      co_await asio::post(task->strand, asio::use_awaitable);
      if (task->aborted.load()) co_return;
      co_await body(task, std::move(args)...);
    } catch (...) {
    }
  };
  asio::co_spawn(task->strand, wrapper(std::move(body), task, std::move(args)...),
                 asio::bind_cancellation_slot(task->signal.slot(), asio::detached));
  return task;
}

}  // namespace vel::soundcloud
