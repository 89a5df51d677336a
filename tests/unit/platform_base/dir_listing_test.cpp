#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform_base/dir_listing.h"
#include "platform_base/paths.h"
#include "temp_env.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

struct Seen {
  EntryKind kind;
  bool link;
  bool has_status;
  FileStatus status;
};

bool is_log(std::string_view name) {
  return name.size() >= 6 && name.substr(name.size() - 6) == ".jsonl";
}

// Every entry by name; a name listed twice fails the test.
std::map<std::string, Seen> list(const fs::path& dir, bool* listed = nullptr) {
  std::map<std::string, Seen> out;
  bool ok = list_folder(path_to_utf8(dir), is_log, [&](const DirEntry& e) {
    const bool added =
        out.emplace(std::string(e.name), Seen{e.kind, e.link, e.has_status, e.status}).second;
    EXPECT_TRUE(added) << "listed twice: " << e.name;
  });
  if (listed) *listed = ok;
  return out;
}

TEST(DirListing, KindsLinksAndStatus) {
#ifdef _WIN32
  GTEST_SKIP() << "links (which need a privilege on Windows), FIFOs and nanosecond file times "
                  "are made with POSIX calls";
#else
  TempDir tmp;
  const fs::path d = tmp.path();
  write_file(d / "plain.jsonl", "12345");
  write_file(d / "notes.txt", "abc");
  fs::create_directory(d / "sub");
  fs::create_directory(d / "sub.jsonl");  // a folder that looks like a log
  fs::create_symlink("plain.jsonl", d / "to_file.jsonl");
  fs::create_symlink("sub", d / "to_dir");
  fs::create_symlink("missing.jsonl", d / "dangling.jsonl");
  ASSERT_EQ(::mkfifo((d / "pipe.jsonl").c_str(), 0600), 0);
  // A modification time with nanoseconds, to see them come through.
  const timespec times[2] = {{1700000000, 0}, {1700000123, 456789012}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "plain.jsonl").c_str(), times, 0), 0);

  bool listed = false;
  auto seen = list(d, &listed);
  ASSERT_TRUE(listed);

  struct Case {
    const char* name;
    EntryKind kind;
    bool link;
    bool has_status;
  };
  const Case cases[] = {
      {"plain.jsonl", EntryKind::REGULAR_FILE, false, true},
      {"notes.txt", EntryKind::REGULAR_FILE, false, false},
      {"sub", EntryKind::DIRECTORY, false, false},
      {"sub.jsonl", EntryKind::DIRECTORY, false, false},
      {"to_file.jsonl", EntryKind::REGULAR_FILE, true, true},
      {"to_dir", EntryKind::DIRECTORY, true, true},
      {"dangling.jsonl", EntryKind::OTHER, true, false},
      {"pipe.jsonl", EntryKind::OTHER, false, true},
  };
  ASSERT_EQ(seen.size(), std::size(cases));  // "." and ".." are left out
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(seen.count(c.name), 1u);
    const Seen& s = seen.at(c.name);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.link, c.link);
    // An entry not asked about may still come with a status; one asked about always does.
    if (c.has_status) {
      EXPECT_TRUE(s.has_status);
    } else if (c.kind == EntryKind::DIRECTORY || is_log(c.name)) {
      EXPECT_FALSE(s.has_status);
    }
  }

  struct stat st {};
  ASSERT_EQ(::stat((d / "plain.jsonl").c_str(), &st), 0);
  const FileStatus& plain = seen.at("plain.jsonl").status;
  EXPECT_EQ(plain.size, 5u);
  EXPECT_EQ(plain.modified, (FileTime{1700000123, 456789012}));
  EXPECT_EQ(plain.device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(plain.file_id, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(plain.changed, (FileTime{st.st_ctim.tv_sec, st.st_ctim.tv_nsec}));
  EXPECT_DOUBLE_EQ(plain.modified.seconds(), 1700000123.456789012);

  // A link reports its target: the same file, with the same status.
  const FileStatus& via_link = seen.at("to_file.jsonl").status;
  EXPECT_EQ(via_link.file_id, plain.file_id);
  EXPECT_EQ(via_link.size, plain.size);
  EXPECT_EQ(via_link.modified, plain.modified);
#endif
}

// Names come back byte for byte (no case folding, no re-encoding), so that a caller sorting them
// gets the byte order the scan keys its files by, on every system.
TEST(DirListing, NamesAreExactBytes) {
  TempDir tmp;
  std::vector<std::string> names = {"B.jsonl",
                                    "a.jsonl",
                                    "a-b.jsonl",
                                    "\xc3\xa9t\xc3\xa9.jsonl",
                                    "\xf0\x9f\x98\x80.jsonl",
                                    ".hidden.jsonl",
                                    "..two-dots"};
#ifndef _WIN32
  names.push_back("\xff-not-utf8.jsonl");  // Windows names are UTF-16: no such name there
#endif
  for (const auto& n : names) write_file(tmp.path() / path_from_utf8(n), "x");
  std::vector<std::string> listed;
  for (const auto& [name, s] : list(tmp.path())) listed.push_back(name);
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);  // std::map's order: byte order
}

#ifndef _WIN32
// What listing `dir` finds, as bits: listed, "inside.jsonl" among the names, its status read.
int listing_bits(const fs::path& dir) {
  bool listed = false;
  auto seen = list(dir, &listed);
  const auto it = seen.find("inside.jsonl");
  return (listed ? 1 : 0) | (it != seen.end() ? 2 : 0) |
         (it != seen.end() && it->second.has_status ? 4 : 0);
}

// Root reads every folder: as root the listing runs in a child process that became nobody.
int listing_bits_unprivileged(const fs::path& dir) {
  if (::geteuid() != 0) return listing_bits(dir);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(listing_bits(dir));
  }
  if (pid < 0) return -1;
  int status = 0;
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}
#endif

TEST(DirListing, FoldersThatCannotBeListed) {
  TempDir tmp;
  write_file(tmp.path() / "file.jsonl", "x");
  bool listed = true;
  EXPECT_TRUE(list(tmp.path() / "missing", &listed).empty());
  EXPECT_FALSE(listed);
  EXPECT_TRUE(list(tmp.path() / "file.jsonl", &listed).empty());
  EXPECT_FALSE(listed);
#ifdef _WIN32
  GTEST_SKIP() << "permission bits restrict nothing on Windows (chmod only sets read-only)";
#else

  const fs::path locked = tmp.path() / "locked";
  fs::create_directory(locked);
  write_file(locked / "inside.jsonl", "x");
  ::chmod(tmp.path().c_str(), 0755);  // the way in stays open to everyone
  struct Case {
    mode_t mode;
    int bits;
  };
  const Case cases[] = {
      {0700, 1 | 2 | 4},
      {0, 0},         // nothing to read: no listing at all
      {0400, 1 | 2},  // names readable, but no way to the files: no status
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The owner's bits for everyone: as root the listing runs as nobody.
    ::chmod(locked.c_str(), c.mode | ((c.mode >> 3) & 070) | ((c.mode >> 6) & 07));
    EXPECT_EQ(listing_bits_unprivileged(locked), c.bits);
  }
  ::chmod(locked.c_str(), 0700);
#endif
}

}  // namespace
}  // namespace tolvo
