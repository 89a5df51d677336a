// Login start on macOS: a LaunchAgent, a property list in ~/Library/LaunchAgents that launchd
// runs when the user logs in.

#include <mach-o/dyld.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/run_key.h"
#include "platform_base/small_file.h"
#include "platform_base/paths.h"

namespace tolvo {
namespace {

// A property list of ours is a few hundred bytes; one far larger is not ours to parse.
constexpr std::size_t MAX_AGENT_BYTES = 64 * 1024;

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// characters stay as they are.
std::string lower(const std::string& name) {
  std::string out;
  for (char c : name) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// "Tolvo" is the agent tolvo.daemon, kept in tolvo.daemon.plist.
std::string label_of(const std::string& name) {
  return lower(name) + ".daemon";
}

std::filesystem::path agents_dir() {
  return path_from_utf8(home_dir()) / "Library" / "LaunchAgents";
}

// Reading, writing and removing all find the file through here, so names that differ only in ASCII
// case share one agent.
std::filesystem::path agent_path(const std::string& name) {
  return agents_dir() / (label_of(name) + ".plist");
}

// The command's arguments: double-quoted ones with \" and \\ inside, the others up to a space.
std::vector<std::string> split_command(const std::string& command) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < command.size()) {
    // Spaces between arguments are skipped one by one, so a run of them adds no empty argument;
    // only a quoted "" does.
    if (command[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (command[i] == '"') {
      for (++i; i < command.size() && command[i] != '"'; ++i) {
        // A backslash makes the next character literal, so \" does not end the argument. One at
        // the very end of the command has nothing to escape and is kept.
        if (command[i] == '\\' && i + 1 < command.size()) ++i;
        arg += command[i];
      }
      ++i;  // the closing quote
    } else {
      for (; i < command.size() && command[i] != ' '; ++i) arg += command[i];
    }
    args.push_back(arg);
  }
  return args;
}

// The reverse of the quoted branch in split_command: a"b becomes "a\"b", which splits back into
// a"b.
std::string quote_argument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Looks at each input character once, so the & of an entity just written is not escaped again.
// Quotes may stay, as the text goes between tags and not into an attribute.
std::string xml_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// One pass, so the result of a replacement is not decoded again: &amp;lt; gives the text &lt; and
// not <. The index moves by one less than the entity's length because the loop adds the last step.
// Other entities stay as written.
std::string xml_unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 5, "&amp;") == 0) {
      out += '&';
      i += 4;
    } else if (text.compare(i, 4, "&lt;") == 0) {
      out += '<';
      i += 3;
    } else if (text.compare(i, 4, "&gt;") == 0) {
      out += '>';
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The command the agent runs, rebuilt from its ProgramArguments; "" when it names none.
std::string agent_command(const std::string& plist) {
  std::size_t at = plist.find("<key>ProgramArguments</key>");
  if (at == std::string::npos) return std::string();
  // The end of the array bounds the search; without it the <string> values of later keys, such as
  // ProcessType, would be taken for arguments.
  const std::size_t end = plist.find("</array>", at);
  std::string command;
  for (at = plist.find("<string>", at); at != std::string::npos && at < end;
       at = plist.find("<string>", at)) {
    at += 8;
    const std::size_t close = plist.find("</string>", at);
    if (close == std::string::npos) break;
    const std::string arg = xml_unescaped(plist.substr(at, close - at));
    // The first argument comes back quoted and later ones bare, the form login_command_for builds,
    // so its command reads back unchanged: /A b/x and --minimized give "/A b/x" --minimized.
    command += (command.empty() ? quote_argument(arg) : " " + arg);
    at = close;
  }
  return command;
}

// The property list holds separate arguments, not a command line, so write splits the value and
// read joins it again.
class LaunchAgents : public RunKey {
 public:
  Result read(const std::string& name, std::string& value) override {
    const SmallFileRead file = read_small_file(path_to_utf8(agent_path(name)), MAX_AGENT_BYTES);
    if (file.status == SmallFileRead::Status::MISSING) return Result::not_found;
    if (file.status != SmallFileRead::Status::OK) return Result::error;
    // A file without ProgramArguments still counts as found, with an empty value.
    value = agent_command(file.data);
    return Result::ok;
  }

  Result write(const std::string& name, const std::string& value) override {
    std::string args;
    for (const std::string& arg : split_command(value))
      args += "    <string>" + xml_escaped(arg) + "</string>\n";
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "  <key>Label</key>\n"
        "  <string>" +
        xml_escaped(label_of(name)) +
        "</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n" +
        args +
        "  </array>\n"
        "  <key>RunAtLoad</key>\n"
        "  <true/>\n"
        "  <key>ProcessType</key>\n"
        "  <string>Interactive</string>\n"
        "</dict>\n"
        "</plist>\n";
    try {
      // The folder must exist first, since the temporary file is created inside it. Failures of
      // either call arrive as exceptions and become an error result.
      std::filesystem::create_directories(agents_dir());
      write_file_atomically(path_to_utf8(agent_path(name)), plist, 0644);
    } catch (const std::exception&) {
      return Result::error;
    }
    return Result::ok;
  }

  Result remove(const std::string& name) override {
    std::error_code ec;
    // False means either that there was no file or that removing it failed; only the error code
    // tells the two apart.
    if (std::filesystem::remove(agent_path(name), ec)) return Result::ok;
    return ec ? Result::error : Result::not_found;
  }
};

}  // namespace

bool user_run_key_available() {
  return true;
}

std::unique_ptr<RunKey> open_user_run_key() {
  return std::make_unique<LaunchAgents>();
}

std::string running_executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // tells the size it needs
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::string();
  std::error_code ec;
  // The system may report a path with symbolic links or dots in it. The resolved path is
  // preferred, and the reported one serves when resolving fails.
  const auto exe = std::filesystem::canonical(buffer.data(), ec);
  return ec ? std::string(buffer.data()) : exe.string();
}

std::string login_command_for(const std::string& executable_path) {
  return quote_argument(executable_path) + " --minimized";
}

}  // namespace tolvo
