#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "platform_base/small_file.h"
#include "platform_base/paths.h"
#include "platform_base/paths_internal.h"
#include "temp_env.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The files a folder holds besides the one written: a refused write leaves no temporary file.
std::size_t entries_in(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

// Clears the seam however a test ends.
struct HookGuard {
  explicit HookGuard(std::function<void(const std::string&)> hook) {
    set_before_replace_hook_for_testing(std::move(hook));
  }
  ~HookGuard() { set_before_replace_hook_for_testing({}); }
};

// Writes `text` over the file's bytes in place: same file, and the same size when `text` is as
// long as what it holds.
void overwrite_in_place(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// What another program does between our read and our rename, and whether the write must then
// be refused. Every change that is not ours makes the merge of the version read stale.
TEST(ReplaceFileIfUnchanged, WritesOnlyOverTheVersionThatWasRead) {
  struct Case {
    const char* what;
    bool file_at_read;
    std::function<void(const std::string& path, const FileIdentity& read)> foreign;
    bool written;
  } cases[] = {
      {"nothing", true, [](const std::string&, const FileIdentity&) {}, true},
      {"nothing, and there was no file", false, [](const std::string&, const FileIdentity&) {},
       true},
      {"an editor saves a longer text in place", true,
       [](const std::string& path, const FileIdentity&) { write_file(path, "theirs, longer"); },
       false},
      {"a program renames its own file of the same bytes over it", true,
       [](const std::string& path, const FileIdentity&) {
         write_file(path + ".new", "old!");
         fs::rename(path + ".new", path);
       },
       false},
      {"the same size in place, one nanosecond later", true,
       [](const std::string& path, const FileIdentity& read) {
         overwrite_in_place(path, "OLD!");
         // The clock's step may be coarser than the time between two writes: set the time
         // the second write would have had at the finest step.
         struct timespec times[2];
         times[0].tv_nsec = UTIME_OMIT;
         times[1].tv_sec = read.modified_s;
         times[1].tv_nsec =
             read.modified_ns == 999'999'999 ? read.modified_ns - 1 : read.modified_ns + 1;
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       false},
      {"the file is deleted", true,
       [](const std::string& path, const FileIdentity&) { fs::remove(path); }, false},
      {"a file appears where none was read", false,
       [](const std::string& path, const FileIdentity&) { write_file(path, "theirs"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = (dir.path() / "settings.json").string();
    if (c.file_at_read) write_file(path, "old!");
    const SmallFileRead read = read_small_file(path, 1024);
    ASSERT_EQ(read.identity.exists, c.file_at_read);

    int calls = 0;
    std::string after_foreign;
    HookGuard hook([&](const std::string& target) {
      ++calls;
      EXPECT_EQ(target, path);
      c.foreign(target, read.identity);
      after_foreign = fs::exists(target) ? read_file(target) : "(none)";
    });
    const bool written =
        replace_file_if_unchanged(path, "ours", 0600, ".tmp", false, read.identity);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(written, c.written);
    if (c.written) {
      EXPECT_EQ(read_file(path), "ours");
    } else {
      EXPECT_EQ(fs::exists(path) ? read_file(path) : "(none)", after_foreign);
    }
    EXPECT_EQ(entries_in(dir.path()), fs::exists(path) ? 1u : 0u);
  }
}

// The plain write takes no look and knows no version: it always writes.
TEST(ReplaceFileIfUnchanged, ThePlainWriteNeverAsks) {
  TempDir dir;
  const std::string path = (dir.path() / "f").string();
  int calls = 0;
  HookGuard hook([&](const std::string&) { ++calls; });
  write_file_atomically(path, "ours", 0600);
  EXPECT_EQ(read_file(path), "ours");
  EXPECT_EQ(calls, 0);
}

// The permission bits the written file ends with, whatever the umask: `mode`, or the old file's
// when asked to keep them.
TEST(WriteFileAtomically, TheFileGetsItsModeOrKeepsTheOldOne) {
  struct Case {
    const char* what;
    int old_mode;  // -1: no file before
    unsigned mode;
    bool keep;
    unsigned expected;
  } cases[] = {
      {"a new file, bits the umask would take", -1, 0644, false, 0644},
      {"a new file, asked to keep a mode it has not got", -1, 0600, true, 0600},
      {"an old file's mode replaced", 0640, 0600, false, 0600},
      {"an old file's mode kept", 0640, 0600, true, 0640},
  };
  const mode_t umask_before = ::umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = (dir.path() / "f").string();
    if (c.old_mode >= 0) {
      write_file(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.old_mode)), 0);
    }
    write_file_atomically(path, "new", c.mode, ".tmp", c.keep);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(entries_in(dir.path()), 1u);
  }
  ::umask(umask_before);
}

// A temporary file that cannot be made is reported by its name, and nothing is left behind.
TEST(WriteFileAtomically, AFolderThatCannotTakeTheTemporaryFileIsReported) {
  TempDir dir;
  const std::string path = (dir.path() / "missing" / "f").string();
  try {
    write_file_atomically(path, "new", 0600, ".part");
    FAIL() << "written into a folder that does not exist";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(std::string(e.what()).rfind("cannot create " + path + ".part.", 0), 0u) << e.what();
  }
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

// A sync that fails still closes the file: a descriptor kept open would outlive every failed
// write. A pipe takes the bytes and refuses the sync (EINVAL); its reader then meets the end of
// the pipe, which only the close of the last writer gives.
TEST(WriteFileAtomically, AFailedSyncStillClosesTheFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  errno = 0;
  EXPECT_FALSE(detail::write_sync_close(fds[1], "new"));
  EXPECT_EQ(errno, EINVAL);
  char buf[8];
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 3);
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0) << "the written end is still open";
  ::close(fds[0]);
}

}  // namespace
}  // namespace tolvo
