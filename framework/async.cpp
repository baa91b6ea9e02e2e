/*
 * Runs each task on a thread of its own and ends the tasks together. spawn() pairs the thread with
 * a shared context, which carries the abort, and a shared completion record, which the thread sets
 * once the body has returned. Later spawns use that record to join workers that have ended, and
 * shutdown() uses it to wait for the others until a common deadline.
 */
#include "framework/async.hpp"

#include <algorithm>

#include "framework/log.hpp"

namespace framework {

bool TaskContext::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value: an abort before or during the sleep gives false, and a
  // spurious wake-up does not end the sleep early.
  return !wake_.wait_for(lock, duration, [this] { return aborted_->load(); });
}

void TaskContext::abort() {
  {
    // Without the mutex the store could fall between a sleeper's check of the flag and its wait,
    // and the notification would be lost.
    std::scoped_lock lock(mutex_);
    aborted_->store(true);
  }
  wake_.notify_all();
}

Runtime::~Runtime() { shutdown(); }

TaskHandle Runtime::spawn(std::function<void(TaskContext&)> body) {
  auto context = std::make_shared<TaskContext>();
  auto done = std::make_shared<Done>();
  std::thread thread([context, done, body = std::move(body)] {
    body(*context);
    {
      std::scoped_lock lock(done->mutex);
      done->value = true;
    }
    done->changed.notify_all();
  });
  std::scoped_lock lock(mutex_);
  reap_finished();
  workers_.push_back(Worker{.context = context, .done = done, .thread = std::move(thread)});
  return TaskHandle(context);
}

void Runtime::reap_finished() {
  auto finished = std::partition(workers_.begin(), workers_.end(), [](const Worker& w) {
    std::scoped_lock lock(w.done->mutex);
    return !w.done->value;
  });
  for (auto it = finished; it != workers_.end(); ++it) {
    it->thread.join();
  }
  workers_.erase(finished, workers_.end());
}

std::size_t Runtime::shutdown(std::chrono::milliseconds limit) {
  std::vector<Worker> workers;
  {
    std::scoped_lock lock(mutex_);
    // With the list swapped out, the waits below run without mutex_, and a repeated call, such as
    // the destructor's, does not meet the same workers again.
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    w.context->abort();
  }
  // All workers share one deadline: with 2000 ms, if the first takes 1500, the rest have 500 left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t left = 0;
  for (auto& w : workers) {
    bool ended = false;
    {
      std::unique_lock lock(w.done->mutex);
      ended = w.done->changed.wait_until(lock, deadline, [&] { return w.done->value; });
    }
    if (ended) {
      w.thread.join();
    } else {
      w.thread.detach();
      ++left;
    }
  }
  if (left > 0) {
    log_at(LogLevel::Warn, "framework::async",
           "{} task(s) did not end within {} ms of their abort; left running", left, limit.count());
  }
  return left;
}

}  // namespace framework
