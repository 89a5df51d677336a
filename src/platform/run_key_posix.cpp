/*
 * Answers that there is no Run key and takes the program's path from the /proc/self/exe link,
 * empty when that fails.
 */
#include <filesystem>
#include <system_error>

#include "platform/run_key.h"

namespace tolvo {

bool user_run_key_available() {
  return false;
}

std::unique_ptr<RunKey> open_user_run_key() {
  return nullptr;
}

std::string running_executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

}  // namespace tolvo
