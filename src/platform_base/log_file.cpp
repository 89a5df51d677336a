#include "platform_base/log_file.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "platform_base/paths.h"

namespace tolvo {

std::string log_file_path() {
  return path_to_utf8(path_from_utf8(log_folder()) / LOG_FILE_NAME);
}

LogFile::LogFile(std::string path, std::uintmax_t max_bytes, int kept)
    : path_(std::move(path)), max_bytes_(max_bytes), kept_(kept) {}

std::optional<std::string> LogFile::append(const std::string& line) {
  const std::string text = line + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    create_private_folders(path_to_utf8(path_from_utf8(path_).parent_path()));
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path_from_utf8(path_), ec);
    if (!ec && size > 0 && size + text.size() > max_bytes_) rotate();
    append_to_private_file(path_, text);
    failing_ = false;
    return std::nullopt;
  } catch (const std::exception& e) {
    if (failing_) return std::nullopt;
    failing_ = true;
    return std::string("Log file not written — ") + e.what();
  }
}

// Each step is best effort: a file another program holds open (a viewer on Windows) stays
// where it is, and the lines go on into it until a later rotation succeeds.
void LogFile::rotate() {
  namespace fs = std::filesystem;
  auto numbered = [this](int i) { return path_from_utf8(path_ + "." + std::to_string(i)); };
  std::error_code ec;
  if (kept_ <= 0) {
    fs::remove(path_from_utf8(path_), ec);
    return;
  }
  fs::remove(numbered(kept_), ec);
  for (int i = kept_ - 1; i >= 1; --i) {
    if (fs::exists(numbered(i), ec)) fs::rename(numbered(i), numbered(i + 1), ec);
  }
  fs::rename(path_from_utf8(path_), numbered(1), ec);
}

}  // namespace tolvo
