// Paths normalised by their steps: as std::filesystem normalises them, and the paths of files.
#include "frame/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace aim {
namespace {

// A ".." takes back the name before it, and what is left over depends on the root. In "a/../.."
// the first ".." removes "a" and the second finds nothing to remove, so it stays and gives "..",
// while in "/../.." both vanish at the root.
TEST(Paths, NormalizesByTheSteps) {
  const struct {
    const char* path;
    const char* normal;
  } kCases[] = {
      {"", ""},
      {"/", "/"},
      {"//", "/"},
      {"/run//user/1000/", "/run/user/1000/"},
      {"/run/./user/../pulse", "/run/pulse"},
      {"/run/pulse/.", "/run/pulse/"},
      {"/run/pulse/..", "/run/"},
      {"/../..", "/"},
      {"/../run", "/run"},
      {"a/../..", ".."},
      {"a/..", "."},
      {"../.", ".."},
      {"./a/", "a/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalizePath(c.path), c.normal);
  }
}

// Every path of up to six steps among names, ".", ".." and slashes, as std::filesystem gives
// it; but for paths of slashes alone, which libstdc++ leaves as they are.
TEST(Paths, NormalizesAsTheStandardLibraryDoes) {
  // Steps are joined without a separator, so they also merge into longer names: "a" and "bc" make
  // "abc", "." and "." make "..", "." and ".." make "...".
  const std::vector<std::string> steps = {"/", "//", "a", "bc", ".", ".."};
  std::vector<std::string> paths = {""};
  std::size_t compared = 0;
  for (int length = 1; length <= 6; ++length) {
    std::vector<std::string> longer;
    for (const std::string& path : paths) {
      for (const std::string& step : steps) {
        const std::string next = path + step;
        longer.push_back(next);
        // Skipped only after it was added to longer, so "//" still grows into "//a" in the next
        // round.
        if (next.find_first_not_of('/') == std::string::npos) continue;
        ASSERT_EQ(normalizePath(next), std::filesystem::path(next).lexically_normal().string())
            << next;
        ++compared;
      }
    }
    paths = std::move(longer);
  }
  // Six steps give 6 + 36 + ... + 46656 = 55986 paths, less 126 of slashes alone, so 55860 are
  // compared. The bound catches a loop that skips too much.
  EXPECT_GT(compared, 50000u);
}

TEST(Paths, NormalizesTheFilePathsOfAbsolutePathsAlone) {
  EXPECT_EQ(normalizeFilePath("/run/user//1000/./pulse/native"), "/run/user/1000/pulse/native");
  EXPECT_EQ(normalizeFilePath("/run/pulse/../pipewire-0"), "/run/pipewire-0");
  EXPECT_EQ(normalizeFilePath("run/pulse/native"), std::nullopt);
  EXPECT_EQ(normalizeFilePath(""), std::nullopt);
  // Each of these normalises to a path that ends in a slash, so no file name is left.
  for (const char* folder : {"/", "/run/pulse/", "/run/pulse/.", "/run/pulse/native/.."}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(normalizeFilePath(folder), std::nullopt);
  }
}

TEST(Paths, SplitsAListIntoItsAbsolutePathsInOrder) {
  using Paths = std::vector<std::string_view>;
  EXPECT_EQ(splitAbsolutePaths("/usr/local/bin:/usr/bin"), (Paths{"/usr/local/bin", "/usr/bin"}));
  // Only entries that start with a slash are kept: "bin", "./x" and the empty ones go, and the
  // space in "/opt/a b" separates nothing.
  EXPECT_EQ(splitAbsolutePaths("bin::/bin:./x:/opt/a b:"), (Paths{"/bin", "/opt/a b"}));
  EXPECT_EQ(splitAbsolutePaths(""), Paths{});
  EXPECT_EQ(splitAbsolutePaths(":relative"), Paths{});
}

}  // namespace
}  // namespace aim
