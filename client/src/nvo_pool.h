// nvo_pool: a set of worker threads for work that splits into independent tasks
// (compressing pieces, sealing files, hashing files), so that it uses every core.
//
// Tasks start in the order they were submitted; each gives its result, or its exception,
// through the future Submit returns. The pool holds no limit on waiting tasks: callers
// that produce large inputs keep their own window of outstanding tasks (Window), which
// bounds their memory. Submit may be called from any thread. A worker that cannot start
// (the system is out of threads) is done without: the pool works with those that did,
// and one that has none runs each task in Submit, on the caller's thread; so does a task
// submitted from one of the pool's own workers, which could otherwise wait for a task
// queued behind it. Destroying a pool drops the tasks not yet started (their futures
// report a broken promise) and waits for the running ones, so whatever a task refers to
// must outlive the pool; the Shared pool is never destroyed, so its users wait for the
// tasks they submitted before what those refer to goes.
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
  // Up to THREADS workers; 0 means one per core.
  explicit TWorkPool(size_t threads = 0);
  ~TWorkPool();
  TWorkPool(const TWorkPool&) = delete;
  TWorkPool& operator=(const TWorkPool&) = delete;

  // The workers that started; 0 when none could.
  size_t Threads() const { return FThreads.size(); }
  // The tasks a producer keeps outstanding: enough to keep every worker busy while it
  // takes the results in order, few enough that memory holds a couple per worker.
  size_t Window() const { return 2 * Threads() + 2; }

  template <typename TTask>
  std::future<std::invoke_result_t<TTask>> Submit(TTask task) {
    // std::function needs a copyable target; the task itself is move-only.
    auto job = std::make_shared<std::packaged_task<std::invoke_result_t<TTask>()>>(std::move(task));
    auto result = job->get_future();
    if (RunsHere()) (*job)();
    else Push([job] { (*job)(); });
    return result;
  }

  // The number of cores, at least 1.
  static size_t Cores();
  // The agent's one pool, one worker per core, started on first use.
  static TWorkPool& Shared();

private:
  bool RunsHere() const;
  void Push(std::function<void()> job);
  void Work();

  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FQueue;  // under FLock
  bool FStopping = false;                    // under FLock
  std::vector<std::thread> FThreads;         // constant after construction
};
