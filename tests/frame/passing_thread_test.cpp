// A passing thread runs its work elsewhere and is gone, stack and all, once the caller goes on.
#include "frame/passing_thread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace aim {
namespace {

// Returns whether an address lies in one of this process's mappings.
bool isMapped(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t dash = line.find('-');
    const std::uintptr_t start = std::stoull(line.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(line.substr(dash + 1), nullptr, 16);
    if (address >= start && address < end) return true;
  }
  return false;
}

TEST(PassingThread, RunsTheWorkOnAnotherThreadAndReturnsOnceItRan) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id runner;
  int depth = 0;
  runOnPassingThread([&] {
    runner = std::this_thread::get_id();
    // Deep work may pass work on again.
    runOnPassingThread([&] { depth = 2; });
  });
  EXPECT_NE(runner, caller);
  EXPECT_NE(runner, std::thread::id());
  EXPECT_EQ(depth, 2);
}

// The C library keeps a finished thread's stack for the next one, pages and all: a passing
// thread's is unmapped.
TEST(PassingThread, LeavesNoStackBehind) {
  std::uintptr_t stackAddress = 0;
  runOnPassingThread([&] {
    volatile char deep[64 * 1024];
    deep[0] = 1;
    deep[sizeof deep - 1] = deep[0];
    stackAddress = reinterpret_cast<std::uintptr_t>(&deep[0]);
  });
  ASSERT_NE(stackAddress, 0u);
  EXPECT_FALSE(isMapped(stackAddress));
}

}  // namespace
}  // namespace aim
