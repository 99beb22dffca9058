#include "nvo_pool.h"

size_t TWorkPool::Cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

TWorkPool::TWorkPool(size_t threads) {
  if (threads == 0) threads = Cores();
  FThreads.reserve(threads);
  for (size_t k = 0; k < threads; ++k) FThreads.emplace_back([this] { Work(); });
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

void TWorkPool::Push(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> hold(FLock);
    FQueue.push_back(std::move(job));
  }
  FWake.notify_one();
}

void TWorkPool::Work() {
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
