// The reader of bounded files against real files of every kind a user can put in its way: what
// a file at, under and over the bound gives when cut and when refused, files that are no regular
// files, and the kernel's own files that report no size.
#include "audio/naming/bounded_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace aim::naming {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBound = 100;

class BoundedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "aim-bounded-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(root, error);
  }

  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(root / name, std::ios::binary) << text;
    return root / name;
  }

  fs::path root;
};

TEST_F(BoundedFileTest, CutsOrRefusesWhatIsOverTheBound) {
  const std::string under(kBound - 1, 'u');
  const std::string at(kBound, 'a');
  const std::string over(kBound + 1, 'o');
  const struct {
    const char* name;
    std::string text;
    WhenLarger whenLarger;
    std::optional<std::string> read;
  } kCases[] = {
      {"under the bound, cut", under, WhenLarger::cut, under},
      {"under the bound, refused", under, WhenLarger::refuse, under},
      {"at the bound, cut", at, WhenLarger::cut, at},
      {"at the bound, refused", at, WhenLarger::refuse, at},
      {"one byte over, cut", over, WhenLarger::cut, over.substr(0, kBound)},
      {"one byte over, refused", over, WhenLarger::refuse, std::nullopt},
      {"empty", "", WhenLarger::refuse, ""},
  };
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write(std::to_string(row++), c.text);
    for (const FileKind kind : {FileKind::any, FileKind::regular, FileKind::listedRegular}) {
      SCOPED_TRACE(int(kind));
      EXPECT_EQ(openAndReadBoundedFile(path, kBound, c.whenLarger, kind), c.read);
      // Into a buffer of the bound's size, from a descriptor the caller opened.
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      char buffer[kBound];
      const std::optional<std::size_t> size = readBoundedFile(fd, buffer, c.whenLarger, kind);
      close(fd);
      ASSERT_EQ(size.has_value(), c.read.has_value());
      if (size) {
        EXPECT_EQ(std::string(buffer, *size), *c.read);
      }
    }
  }
}

// None of these may block or read without end; a regular file is refused before it is read.
TEST_F(BoundedFileTest, ReadsFilesThatAreNoRegularFilesOnlyWhenAsked) {
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0644), 0);
  const fs::path sparse = write("sparse", "x");
  fs::resize_file(sparse, std::uintmax_t(1) << 30);
  fs::create_symlink(sparse, root / "link");
  const struct {
    const char* name;
    fs::path path;
    FileKind kind;
    WhenLarger whenLarger;
    FinalLink finalLink;
    std::optional<std::size_t> size;
  } kCases[] = {
      {"a FIFO without a writer", root / "fifo", FileKind::any, WhenLarger::refuse,
       FinalLink::follow, 0},
      {"a FIFO, regular files only", root / "fifo", FileKind::regular, WhenLarger::refuse,
       FinalLink::follow, std::nullopt},
      {"/dev/zero, cut", "/dev/zero", FileKind::any, WhenLarger::cut, FinalLink::follow, kBound},
      {"/dev/zero, refused", "/dev/zero", FileKind::any, WhenLarger::refuse, FinalLink::follow,
       std::nullopt},
      {"/dev/zero, regular files only", "/dev/zero", FileKind::regular, WhenLarger::cut,
       FinalLink::follow, std::nullopt},
      {"a sparse 1 GiB file, cut", sparse, FileKind::regular, WhenLarger::cut, FinalLink::follow,
       kBound},
      {"a sparse 1 GiB file, refused", sparse, FileKind::regular, WhenLarger::refuse,
       FinalLink::follow, std::nullopt},
      {"a FIFO a listing gave as a regular file: nothing, at once", root / "fifo",
       FileKind::listedRegular, WhenLarger::refuse, FinalLink::follow, 0},
      {"a sparse 1 GiB file a listing gave as regular, cut", sparse, FileKind::listedRegular,
       WhenLarger::cut, FinalLink::follow, kBound},
      {"a sparse 1 GiB file a listing gave as regular, refused", sparse, FileKind::listedRegular,
       WhenLarger::refuse, FinalLink::follow, std::nullopt},
      {"a symlink, followed", root / "link", FileKind::regular, WhenLarger::cut, FinalLink::follow,
       kBound},
      {"a symlink, not followed", root / "link", FileKind::regular, WhenLarger::cut,
       FinalLink::refuse, std::nullopt},
      {"a folder", root, FileKind::any, WhenLarger::cut, FinalLink::follow, std::nullopt},
      {"a missing file", root / "missing", FileKind::any, WhenLarger::cut, FinalLink::follow,
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> text =
        openAndReadBoundedFile(c.path, kBound, c.whenLarger, c.kind, c.finalLink);
    ASSERT_EQ(text.has_value(), c.size.has_value());
    if (text) {
      EXPECT_EQ(text->size(), *c.size);
    }
  }
}

// /proc's files report a size of 0 and hand out a page at a time: read to their end, they are
// whole, and a bound under their size cuts or refuses them as any other file.
TEST_F(BoundedFileTest, ReadsTheKernelsFilesToTheirEnd) {
  std::ifstream stream("/proc/self/maps");
  const std::string whole((std::istreambuf_iterator<char>(stream)), {});
  ASSERT_GT(whole.size(), 4096u) << "more than one page, so that one read cannot return it all";
  const std::optional<std::string> read =
      openAndReadBoundedFile("/proc/self/maps", 1 << 20, WhenLarger::refuse);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->substr(0, read->find('\n')), whole.substr(0, whole.find('\n')));
  EXPECT_GT(read->size(), 4096u);
  EXPECT_EQ(openAndReadBoundedFile("/proc/self/maps", 4096, WhenLarger::refuse), std::nullopt);
  const std::optional<std::string> cut =
      openAndReadBoundedFile("/proc/self/maps", 4096, WhenLarger::cut);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), 4096u);
}

}  // namespace
}  // namespace aim::naming
