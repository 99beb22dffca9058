// nvo_pool: a fixed set of worker threads for work that splits into independent tasks
// (compressing pieces, sealing files, hashing files), so that it uses every core.
//
// Tasks start in the order they were submitted; each gives its result, or its exception,
// through the future Submit returns. The pool holds no limit on waiting tasks: callers
// that produce large inputs keep their own window of outstanding tasks, which bounds their
// memory. Submit may be called from any thread. Destroying the pool drops the tasks not yet
// started (their futures report a broken promise) and waits for the running ones, so
// whatever a task refers to must outlive the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

class TWorkPool {
public:
  // THREADS workers; 0 means one per core.
  explicit TWorkPool(size_t threads = 0);
  ~TWorkPool();
  TWorkPool(const TWorkPool&) = delete;
  TWorkPool& operator=(const TWorkPool&) = delete;

  size_t Threads() const { return FThreads.size(); }

  template <typename TTask>
  std::future<std::invoke_result_t<TTask>> Submit(TTask task) {
    // std::function needs a copyable target; the task itself is move-only.
    auto job = std::make_shared<std::packaged_task<std::invoke_result_t<TTask>()>>(std::move(task));
    auto result = job->get_future();
    Push([job] { (*job)(); });
    return result;
  }

  // The number of cores, at least 1.
  static size_t Cores();

private:
  void Push(std::function<void()> job);
  void Work();

  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FQueue;  // under FLock
  bool FStopping = false;                    // under FLock
  std::vector<std::thread> FThreads;
};
