#include "platform/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Only regular files open; a FIFO without a writer, a folder and a missing path fail at once.
TEST(FileRead, OpensRegularFilesOnly) {
  TempDir tmp;
  const fs::path file = tmp.path() / "a.jsonl", fifo = tmp.path() / "x.jsonl";
  write_file(file, "hello");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    fs::path path;
    int err;  // 0: opens
  } cases[] = {{file, 0}, {fifo, EINVAL}, {tmp.path(), EINVAL}, {tmp.path() / "none", ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::future<std::pair<int, int>> opened = std::async(std::launch::async, [&] {
      const int fd = open_read_only(c.path.string());
      return std::make_pair(fd, errno);
    });
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waited for a writer";
      const int writer = ::open(c.path.c_str(), O_WRONLY);  // lets the waiting open go on
      if (writer >= 0) ::close(writer);
    }
    const auto [fd, err] = opened.get();
    if (c.err != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(err, c.err);
      continue;
    }
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    EXPECT_EQ(read_at_offset(fd, buf, sizeof buf, 1), 4);
    EXPECT_EQ(std::string(buf), "ello");
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "an ordinary blocking descriptor";
    close_file(fd);
  }
}

}  // namespace
}  // namespace tolvo
