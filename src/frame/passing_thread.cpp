#include "frame/passing_thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace aim {
namespace {

// As much as a thread gets by default: only the pages it touches are ever resident.
constexpr std::size_t kStackBytes = std::size_t(8) * 1024 * 1024;

void* runWork(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

// Runs work on a thread whose stack is the mapping given; false when no thread was made.
bool runOnStack(const std::function<void()>& work, void* stack, std::size_t guardBytes) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_t thread;
  const bool isStarted =
      pthread_attr_setstack(&attributes, static_cast<char*>(stack) + guardBytes,
                            kStackBytes - guardBytes) == 0 &&
      pthread_create(&thread, &attributes, runWork, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attributes);
  if (isStarted) pthread_join(thread, nullptr);
  return isStarted;
}

}  // namespace

void runOnPassingThread(const std::function<void()>& work) {
  const std::size_t guardBytes = std::size_t(sysconf(_SC_PAGESIZE));
  void* stack = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    work();  // no room for a stack: the depth stays resident, that is all
    return;
  }
  // A guard page below the stack, as the C library gives its own threads: an overflow faults.
  const bool isRun =
      mprotect(stack, guardBytes, PROT_NONE) == 0 && runOnStack(work, stack, guardBytes);
  munmap(stack, kStackBytes);
  if (!isRun) work();
}

}  // namespace aim
