// Destroys a live service while its listeners' queue is parked, so that no listener (whose
// probes may read the service) runs meanwhile; deliveries still queued then find their
// registrations gone.
#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "frame/work_queue.h"

namespace aim::testing {

// Parks queue on an item of its own (waiting up to timeout for it to start), destroys the
// service, then lets the queue go on.
template <typename Service>
void destroyWhileParked(WorkQueue& queue, std::unique_ptr<Service>& service,
                        std::chrono::milliseconds timeout) {
  auto parked = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::future<void> isParked = parked->get_future();
  queue.submit([parked, released] {
    parked->set_value();
    released.wait();
  });
  isParked.wait_for(timeout);
  service.reset();
  release->set_value();
}

}  // namespace aim::testing
