#include "platform_base/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "temp_env.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Opens `path` on a thread: the fd and errno, or a failure when the open waits for a writer.
std::pair<int, int> open_in_time(const fs::path& path, const std::string& utf8_path) {
  std::future<std::pair<int, int>> opened = std::async(std::launch::async, [&] {
    const int fd = open_read_only(utf8_path);
    return std::make_pair(fd, errno);
  });
  if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the open waited for a writer";
#ifndef _WIN32
    const int writer = ::open(path.c_str(), O_WRONLY);  // lets the waiting open go on
    if (writer >= 0) ::close(writer);
#else
    (void)path;
#endif
  }
  return opened.get();
}

// Only regular files open; a folder and a missing path fail at once, a folder as "not a
// regular file" (EINVAL) like anything else that is not one. Names are UTF-8 on every system.
TEST(FileRead, OpensRegularFilesOnly) {
  TempDir tmp;
  const fs::path file = tmp.path() / "a.jsonl";
  const fs::path named = tmp.path() / fs::path(u8"Jos\u00e9 \u6771\u4eac.jsonl");
  write_file(file, "hello");
  write_file(named, "hello");
  const std::string utf8_named = tmp.str() + "/" + "Jos\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac.jsonl";
  const struct {
    fs::path path;
    std::string utf8;
    int err;  // 0: opens
  } cases[] = {{file, file.string(), 0},
               {named, utf8_named, 0},
               {tmp.path(), tmp.str(), EINVAL},
               {tmp.path() / "sub", (tmp.path() / "sub").string(), EINVAL},
               {tmp.path() / "none", (tmp.path() / "none").string(), ENOENT}};
  fs::create_directory(tmp.path() / "sub");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    const auto [fd, err] = open_in_time(c.path, c.utf8);
    if (c.err != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(err, c.err);
      continue;
    }
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    EXPECT_EQ(read_at_offset(fd, buf, sizeof buf, 1), 4);
    EXPECT_EQ(std::string(buf), "ello");
#ifndef _WIN32
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "an ordinary blocking descriptor";
#endif
    close_file(fd);
  }
}

// A FIFO without a writer is refused at once rather than waited on.
TEST(FileRead, RefusesFifosWithoutWaiting) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no FIFOs in its file system";
#else
  TempDir tmp;
  const fs::path fifo = tmp.path() / "x.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto [fd, err] = open_in_time(fifo, fifo.string());
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, EINVAL);
#endif
}

}  // namespace
}  // namespace tolvo
