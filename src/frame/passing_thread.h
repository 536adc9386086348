// Runs a piece of deep work on a thread of its own that ends with it, while the caller waits. A
// long-lived thread keeps every stack page it ever touched resident for good; a passing thread's
// stack is a mapping of its own, unmapped once it ends, so that what its deepest call touched
// goes with it (the C library would keep a finished thread's stack for reuse, 16 kB and more of
// it resident).
#pragma once

#include <functional>

namespace aim {

// Runs work on a thread of its own and returns once it has run; where no thread can be had (no
// memory for its stack, a process limit), runs it on the calling thread. Threading: any thread.
void runOnPassingThread(const std::function<void()>& work);

}  // namespace aim
