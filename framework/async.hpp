#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace framework {

// What a task sees of its own abort. Every wait of a task goes through it (or
// through a client that polls it), so an abort takes effect at the next wait.
class TaskContext {
 public:
  bool aborted() const { return aborted_->load(); }
  // The abort as a flag that outlives the context: work that the task hands
  // to other threads checks it before it acts on the task's behalf.
  std::shared_ptr<const std::atomic<bool>> abort_flag() const { return aborted_; }
  // Sleeps for the duration; false when the task was aborted meanwhile.
  bool sleep_for(std::chrono::milliseconds duration);
  void abort();

 private:
  std::shared_ptr<std::atomic<bool>> aborted_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::condition_variable wake_;
};

// A running task. Copies refer to the same task; dropping the handle leaves
// the task running.
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<TaskContext> context) : context_(std::move(context)) {}
  void abort() const { context_->abort(); }

 private:
  std::shared_ptr<TaskContext> context_;
};

// The application's asynchronous run time: each task runs on a worker thread
// of its own. Destroying the run time aborts every task and waits for them,
// as shutdown() does.
class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  TaskHandle spawn(std::function<void(TaskContext&)> body);

  // Runs the work to completion on the calling thread, which blocks until it
  // is done; it cannot be aborted.
  template <class F>
  auto block_on(F&& work) {
    TaskContext context;
    return std::forward<F>(work)(context);
  }

  // How long shutdown() waits, in all, for the tasks to end.
  static constexpr std::chrono::milliseconds kShutdownLimit{2000};

  // Aborts every task and waits up to `limit` for them to end. A task still
  // running then (one blocked in a call that does not look at its abort) is
  // left behind on its detached thread: it owns what its body captured, and
  // its context and completion record are shared with it, so nothing it
  // touches is freed under it. Returns the number of tasks left behind.
  std::size_t shutdown(std::chrono::milliseconds limit = kShutdownLimit);

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool value = false;
  };
  struct Worker {
    std::shared_ptr<TaskContext> context;
    std::shared_ptr<Done> done;
    std::thread thread;
  };
  void reap_finished();

  std::mutex mutex_;
  std::vector<Worker> workers_;
};

}  // namespace framework
