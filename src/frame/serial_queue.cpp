/*
 * Callers push items under the mutex, and one worker thread takes them off by deadline, then by
 * submission order. It sleeps until the earliest deadline or a wake-up, and runs each item with
 * the mutex released, so that items can submit more. Destruction sets a flag, wakes the worker and
 * joins it.
 */
#include "frame/serial_queue.h"

#include <pthread.h>

#include <chrono>
#include <utility>

namespace aim {

SerialQueue::SerialQueue(std::string label) : name(std::move(label)) {
  worker = std::thread([this] {
    // Thread names are limited to 15 bytes; the label's last component is the telling part.
    const auto dot = name.rfind('.');
    pthread_setname_np(pthread_self(),
                       name.substr(dot == std::string::npos ? 0 : dot + 1, 15).c_str());
    runItems();
  });
}

SerialQueue::~SerialQueue() {
  {
    // Under the mutex, the flag cannot change between the worker's check and its wait, which would
    // lose the wake-up.
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_one();
  worker.join();
}

Nanoseconds SerialQueue::now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SerialQueue::submitAt(Nanoseconds deadline, Work work) {
  bool isEarliest;
  {
    std::lock_guard lock(mutex);
    isEarliest = items.empty() || deadline < items.top().deadline;
    items.push(Item{deadline, nextSequence++, std::move(work)});
  }
  // A later item leaves the worker's current wait right.
  if (isEarliest) wake.notify_one();
}

void SerialQueue::runItems() {
  std::unique_lock lock(mutex);
  while (!stopping) {
    if (items.empty()) {
      wake.wait(lock);
      continue;
    }
    const Nanoseconds deadline = items.top().deadline;
    if (deadline > now()) {
      wake.wait_until(lock,
                      std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
      continue;
    }
    // priority_queue::top is const; the item is popped right after, so moving out is safe.
    Work work = std::move(const_cast<Item&>(items.top()).work);
    items.pop();
    lock.unlock();
    work();
    // Destroys the captures while the mutex is still free, as their destructors may submit to this
    // queue.
    work = nullptr;
    lock.lock();
  }
}

}  // namespace aim
