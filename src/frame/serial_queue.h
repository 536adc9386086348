// The production work queue: one worker thread running items in deadline order on the
// monotonic clock. Idle, it sleeps without a timeout, so it costs no wake-ups.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "frame/work_queue.h"

namespace aim {

// Threading: submit and now may be called from any thread; items run on the worker thread.
class SerialQueue final : public WorkQueue {
 public:
  // Starts the worker thread; label names the queue (and the thread, shortened).
  explicit SerialQueue(std::string label);
  // Stops the worker after the running item; pending items are dropped unrun.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  Nanoseconds now() const override;

  void submitAt(Nanoseconds deadline, Work work) override;

 private:
  struct Item {
    Nanoseconds deadline;
    std::uint64_t sequence;
    Work work;
  };
  struct Later {
    bool operator()(const Item& a, const Item& b) const {
      return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
    }
  };

  void runItems();

  std::string name;
  std::mutex mutex;
  std::condition_variable wake;
  std::priority_queue<Item, std::vector<Item>, Later> items;
  std::uint64_t nextSequence = 0;
  bool stopping = false;
  std::thread worker;
};

}  // namespace aim
