#include "nvo_pool.h"

#include <system_error>

namespace {

// The pool whose worker this thread is, if any.
thread_local const TWorkPool* WorkerOf = nullptr;

}  // namespace

size_t TWorkPool::Cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

TWorkPool& TWorkPool::Shared() {
  // Never destroyed: a worker may still run a task while the process exits.
  static TWorkPool* const pool = new TWorkPool();
  return *pool;
}

TWorkPool::TWorkPool(size_t threads) {
  if (threads == 0) threads = Cores();
  FThreads.reserve(threads);
  for (size_t k = 0; k < threads; ++k) {
    try {
      FThreads.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // Out of threads (or of memory for a stack): the pool makes do with those it has.
      break;
    }
  }
}

TWorkPool::~TWorkPool() {
  {
    std::lock_guard<std::mutex> hold(FLock);
    FStopping = true;
    FQueue.clear();
  }
  FWake.notify_all();
  for (std::thread& t : FThreads) t.join();
}

bool TWorkPool::RunsHere() const { return FThreads.empty() || WorkerOf == this; }

void TWorkPool::Push(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> hold(FLock);
    FQueue.push_back(std::move(job));
  }
  FWake.notify_one();
}

void TWorkPool::Work() {
  WorkerOf = this;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> hold(FLock);
      FWake.wait(hold, [this] { return FStopping || !FQueue.empty(); });
      if (FStopping) return;
      job = std::move(FQueue.front());
      FQueue.pop_front();
    }
    // A packaged task keeps its exception for its future: nothing escapes here.
    job();
  }
}
