// Login start on Linux and other Unix desktops: an XDG autostart entry, a desktop file in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart), which the session starts at login.

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/run_key.h"
#include "platform_base/small_file.h"
#include "platform_base/paths.h"
#include "platform_base/settings_folder.h"

namespace tolvo {
namespace {

// A desktop file of ours is a few hundred bytes; one far larger is not ours to parse.
constexpr std::size_t MAX_ENTRY_BYTES = 64 * 1024;

// The autostart folder: beside the settings folder, under the same XDG configuration base.
std::filesystem::path autostart_dir() {
  return path_from_utf8(settings_folder()).parent_path() / "autostart";
}

// "Tolvo" is kept in tolvo.desktop.
std::filesystem::path entry_path(const std::string& name) {
  std::string file;
  for (char c : name) file += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return autostart_dir() / (file + ".desktop");
}

// The Exec value of the [Desktop Entry] group, as written (escapes left in).
std::string exec_value(const std::string& text) {
  bool in_entry = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
    } else if (in_entry && line.rfind("Exec=", 0) == 0) {
      return line.substr(5);
    }
    start = end + 1;
  }
  return std::string();
}

class XdgAutostart : public RunKey {
 public:
  Result read(const std::string& name, std::string& value) override {
    const SmallFileRead file = read_small_file(path_to_utf8(entry_path(name)), MAX_ENTRY_BYTES);
    if (file.status == SmallFileRead::Status::MISSING) return Result::not_found;
    if (file.status != SmallFileRead::Status::OK) return Result::error;
    value = exec_value(file.data);
    return Result::ok;
  }

  Result write(const std::string& name, const std::string& value) override {
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tolvo\n"
        "Comment=Feeds the Tolvo desk display; started hidden to the tray at login\n"
        "Exec=" +
        value +
        "\n"
        "Icon=tolvo\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    try {
      std::filesystem::create_directories(autostart_dir());
      write_file_atomically(path_to_utf8(entry_path(name)), entry, 0644);
    } catch (const std::exception&) {
      return Result::error;
    }
    return Result::ok;
  }

  Result remove(const std::string& name) override {
    std::error_code ec;
    if (std::filesystem::remove(entry_path(name), ec)) return Result::ok;
    return ec ? Result::error : Result::not_found;
  }
};

}  // namespace

bool user_run_key_available() {
  return true;
}

std::unique_ptr<RunKey> open_user_run_key() {
  return std::make_unique<XdgAutostart>();
}

std::string running_executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

// The Exec value: the path as one quoted argument (a backslash before ", `, $ and \ inside the
// quotes), then the escapes of a desktop-file string value (\\ for a backslash, \n for a line
// end) and %% for a percent sign, which would otherwise start a field code.
std::string login_command_for(const std::string& executable_path) {
  std::string quoted = "\"";
  for (char c : executable_path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\" --minimized";
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else if (c == '%') {
      value += "%%";
    } else {
      value += c;
    }
  }
  return value;
}

}  // namespace tolvo
