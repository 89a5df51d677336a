#include "platform_base/paths.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform_base/paths_internal.h"

// What differs between systems is in paths_posix.cpp and paths_win.cpp (and where the running
// program is: paths_linux.cpp, paths_mac.cpp, paths_win.cpp).

namespace tolvo {

namespace {

std::filesystem::path fs_path(const std::string& path) {
  return path_from_utf8(path);
}

std::string utf8(const std::filesystem::path& path) {
  return path_to_utf8(path);
}

}  // namespace

void remove_leftover_temporaries(const std::string& path, const std::string& tmp_suffix) {
  std::filesystem::path file;
  try {
    file = fs_path(resolve_links(path));
  } catch (const std::system_error&) {
    return;  // a loop of links: the write that follows reports it
  }
  const std::string prefix = utf8(file.filename()) + tmp_suffix;
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = utf8(it->path().filename());
    // The fixed name earlier versions used, and the unique names of write_file_atomically.
    if (name == prefix ||
        (name.size() > prefix.size() + 1 && name.compare(0, prefix.size(), prefix) == 0 &&
         name[prefix.size()] == '.')) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

namespace {

std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_before_replace_hook;

// Whether the file at `target` is still the version `read`, looked at as late as possible.
bool still_the_version_read(const std::string& target, const FileIdentity& read) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = g_before_replace_hook;
  }
  if (hook) hook(target);
  return identify_file(target) == read;
}

}  // namespace

void set_before_replace_hook_for_testing(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_before_replace_hook = std::move(hook);
}

namespace {

bool write_through_temporary(const std::string& path, const std::string& data, unsigned mode,
                             const std::string& tmp_suffix, bool keep_mode_of_existing,
                             const FileIdentity* read) {
  const std::string target = resolve_links(path);
  // A name no other writer uses, created exclusively.
  const detail::NewFile tmp = detail::create_unique_file(target + tmp_suffix, mode);
  if (!detail::write_sync_close(tmp.fd, data)) {
    const int err = errno;
    detail::remove_file(tmp.path);
    throw std::system_error(err, std::generic_category(), "cannot write " + tmp.path);
  }
  if (keep_mode_of_existing) detail::copy_permissions(target, tmp.path);
  // Another program (Claude Code, an editor) does not take our lock: what it wrote since the
  // caller's read is found here, short of the rename, rather than replaced.
  if (read && !still_the_version_read(target, *read)) {
    detail::remove_file(tmp.path);
    return false;
  }
  // A reader holding the old file goes on reading it; see replace_file_with.
  try {
    replace_file_with(tmp.path, target);
  } catch (const std::system_error&) {
    detail::remove_file(tmp.path);
    throw;
  }
  return true;
}

}  // namespace

void write_file_atomically(const std::string& path, const std::string& data, unsigned mode,
                           const std::string& tmp_suffix, bool keep_mode_of_existing) {
  write_through_temporary(path, data, mode, tmp_suffix, keep_mode_of_existing, nullptr);
}

bool replace_file_if_unchanged(const std::string& path, const std::string& data, unsigned mode,
                               const std::string& tmp_suffix, bool keep_mode_of_existing,
                               const FileIdentity& read) {
  return write_through_temporary(path, data, mode, tmp_suffix, keep_mode_of_existing, &read);
}

std::string resource_path(const std::vector<std::string>& parts) {
  std::filesystem::path code_dir = fs_path(executable_dir());
  std::vector<std::filesystem::path> bases;
  // Installed from a package: <prefix>/bin/tolvo-daemon with data in <prefix>/share/tolvo.
  std::filesystem::path packaged = code_dir.parent_path() / "share" / "tolvo";
  std::error_code ec;
  if (code_dir.filename() == "bin" && std::filesystem::is_directory(packaged, ec))
    bases.push_back(packaged);
  bases.push_back(code_dir.parent_path());
  bases.push_back(code_dir);
  auto join = [&](std::filesystem::path base) {
    for (const auto& p : parts) base /= fs_path(p);
    return base;
  };
  for (const auto& base : bases) {
    std::filesystem::path candidate = join(base);
    if (std::filesystem::exists(candidate, ec)) return utf8(candidate);
  }
  return utf8(join(bases.front()));
}

}  // namespace tolvo
