/*
 * Runs each task on a thread of its own and lets it be asked to stop. Aborting sets a flag in the
 * shared TaskContext and wakes its sleep; the body must then return by itself, since shutdown
 * joins it.
 */
#include "async.hpp"

#include <algorithm>

namespace framework {

bool TaskContext::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // True after the full duration, false once aborted.
  return !wake_.wait_for(lock, duration, [this] { return aborted_.load(); });
}

void TaskContext::abort() {
  {
    // Without the lock, the flag could change between the sleeper's check and its wait, and the
    // wake-up would be lost.
    std::scoped_lock lock(mutex_);
    aborted_.store(true);
  }
  wake_.notify_all();
}

Runtime::~Runtime() { shutdown(); }

TaskHandle Runtime::spawn(std::function<void(TaskContext&)> body) {
  auto context = std::make_shared<TaskContext>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([context, done, body = std::move(body)] {
    body(*context);
    done->store(true);
  });
  std::scoped_lock lock(mutex_);
  reap_finished();
  workers_.push_back(Worker{.context = context, .done = done, .thread = std::move(thread)});
  return TaskHandle(context);
}

void Runtime::reap_finished() {
  auto finished = std::partition(workers_.begin(), workers_.end(),
                                 [](const Worker& w) { return !w.done->load(); });
  for (auto it = finished; it != workers_.end(); ++it) {
    it->thread.join();
  }
  workers_.erase(finished, workers_.end());
}

void Runtime::shutdown() {
  std::vector<Worker> workers;
  {
    std::scoped_lock lock(mutex_);
    workers.swap(workers_);
  }
  // Aborting all before joining any lets them wind down together.
  for (auto& w : workers) {
    w.context->abort();
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) {
      w.thread.join();
    }
  }
}

}  // namespace framework
