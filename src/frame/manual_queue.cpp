#include "frame/manual_queue.h"

#include <algorithm>

namespace aim {

void ManualQueue::submitAt(Nanoseconds deadline, Work work) {
  items.emplace(std::pair{deadline, nextSequence++}, std::move(work));
}

void ManualQueue::advanceTo(Nanoseconds target) {
  while (!items.empty() && items.begin()->first.first <= target) {
    auto first = items.begin();
    // An item submitted with a deadline already past still runs at the present moment.
    clock = std::max(clock, first->first.first);
    Work work = std::move(first->second);
    items.erase(first);
    work();
  }
  clock = target;
}

}  // namespace aim
