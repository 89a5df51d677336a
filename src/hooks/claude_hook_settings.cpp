#include "hooks/claude_hook_settings.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/excerpt.h"
#include "core/json_input.h"
#include "hooks/claude_hook_settings_internal.h"
#include "platform_base/file_read.h"
#include "platform_base/paths.h"
#include "platform_base/small_file.h"

namespace tolvo {

namespace {

namespace fs = std::filesystem;

// Claude Code's settings are a few kilobytes; a file far larger is not one to rewrite.
constexpr std::size_t SETTINGS_MAX_BYTES = 4 * 1024 * 1024;
constexpr const char* BACKUP_SUFFIX = ".tolvo-backup";
constexpr const char* TMP_SUFFIX = ".tolvo-tmp";
// Another program writing the file under each try: given up after this many.
constexpr int MAX_WRITE_TRIES = 5;
constexpr const char* NOTHING_CHANGED = " — nothing changed";

std::string quoted_path(const std::string& path) {
  return excerpt(path, PATH_EXCERPT_CHARS);
}

struct SettingsRead {
  bool ok = false;
  std::string data;       // the file's bytes; empty for a missing file
  FileIdentity identity;  // exists false for a missing file
  std::string why;        // when not ok
};

SettingsRead read_settings(const std::string& path) {
  SettingsRead out;
  SmallFileRead read = read_small_file(path, SETTINGS_MAX_BYTES);
  switch (read.status) {
    case SmallFileRead::Status::OK:
      out.data = std::move(read.data);
      out.identity = read.identity;
      out.ok = true;
      break;
    case SmallFileRead::Status::MISSING:
      out.ok = true;  // no file yet (or a link to none): an empty document
      break;
    case SmallFileRead::Status::NOT_REGULAR:
      out.why = "cannot read " + quoted_path(path) + ": not a regular file";
      break;
    case SmallFileRead::Status::TOO_LARGE:
      out.why = quoted_path(path) + " is larger than 4 MiB";
      break;
    case SmallFileRead::Status::UNREADABLE:
      out.why = "cannot read " + quoted_path(path) + ": " + std::strerror(read.error);
      break;
  }
  return out;
}

// The settings as a document; nothing, with `why` set, for text that is not a JSON object.
std::optional<Json> parse_settings(const std::string& path, const std::string& text,
                                   std::string& why) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  try {
    Json doc = parse_json(text);
    if (doc.is_object()) return doc;
    why = quoted_path(path) + " holds no JSON object";
  } catch (const Json::exception& e) {
    why = quoted_path(path) + " is not valid JSON (" + excerpt(e.what(), 120) + ")";
  }
  return std::nullopt;
}

// The settings as Claude Code writes them: two spaces of indentation, letters as they are, the
// final line break the file had.
std::string settings_text(const Json& doc, const std::string& old_text) {
  std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace);
  if (old_text.empty() || old_text.back() == '\n') text += '\n';
  return text;
}

// The first word of a shell command, its quotes taken off. A backslash outside quotes escapes
// only a quote or a space: elsewhere it is a Windows path's separator.
std::string first_word(std::string_view command) {
  std::string word;
  std::size_t i = command.find_first_not_of(" \t");
  if (i == std::string_view::npos) return word;
  char quote = 0;
  for (; i < command.size(); ++i) {
    const char c = command[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '\\' && i + 1 < command.size() &&
                 (command[i + 1] == '"' || command[i + 1] == '\\')) {
        word += command[++i];
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < command.size() &&
               (command[i + 1] == '\'' || command[i + 1] == '"' || command[i + 1] == ' ')) {
      word += command[++i];
    } else if (c == ' ' || c == '\t') {
      break;
    } else {
      word += c;
    }
  }
  return word;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_ours(const Json& hook) {
  if (!hook.is_object()) return false;
  const Json* type = member(hook, "type");
  const Json* command = member(hook, "command");
  return type && type->is_string() && *type == "command" && command && command->is_string() &&
         is_tolvo_hook_command(command->get_ref<const std::string&>());
}

Json our_entry(const std::string& command) {
  Json hook = Json::object();
  hook["type"] = "command";
  hook["command"] = command;
  Json entry = Json::object();
  entry["hooks"] = Json::array({hook});
  return entry;
}

// The inner list of hooks of an entry of an event's list, when the entry has that shape.
Json* inner_hooks(Json& entry) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find("hooks");
  return it != entry.end() && it->is_array() ? &*it : nullptr;
}

// The event lists of "hooks", or the reason they cannot be changed.
Json* hooks_object(Json& doc, bool create, const std::string& path, std::string& why) {
  auto it = doc.find("hooks");
  if (it == doc.end()) {
    if (!create) return nullptr;
    doc["hooks"] = Json::object();
    return &doc["hooks"];
  }
  if (!it->is_object()) {
    why = "\"hooks\" in " + quoted_path(path) + " is not an object";
    return nullptr;
  }
  return &*it;
}

// Tolvo's hooks in the entries of one event: with `keep`, the first stays and runs `*keep`;
// every other one goes, and so does an entry it leaves empty. True when there was one.
bool prune_ours(Json& entries, const std::string* keep) {
  bool found = false;
  for (std::size_t e = 0; e < entries.size();) {
    Json* inner = inner_hooks(entries[e]);
    bool emptied = false;
    if (inner) {
      for (std::size_t h = 0; h < inner->size();) {
        if (!is_ours((*inner)[h])) {
          ++h;
        } else if (keep && !found) {
          found = true;
          (*inner)[h]["command"] = *keep;
          ++h;
        } else {
          found = true;
          inner->erase(h);
          emptied = inner->empty();
        }
      }
    }
    if (emptied) {
      entries.erase(e);
    } else {
      ++e;
    }
  }
  return found;
}

// Tolvo's entries added or updated in `doc`; false with `why` when its shape does not allow.
bool add_ours(Json& doc, const std::string& command, const std::string& path, std::string& why) {
  Json* hooks = hooks_object(doc, true, path, why);
  if (!hooks) return false;
  for (const char* event : TOLVO_HOOK_EVENTS) {
    auto it = hooks->find(event);
    if (it == hooks->end()) {
      (*hooks)[event] = Json::array();
      it = hooks->find(event);
    } else if (!it->is_array()) {
      why = "the hooks of " + std::string(event) + " in " + quoted_path(path) + " are not a list";
      return false;
    }
    // The first of ours runs `command`; any further one (an older install's) goes.
    if (!prune_ours(*it, &command)) it->push_back(our_entry(command));
  }
  return true;
}

// Tolvo's entries taken out of `doc`, with what they leave empty; false with `why` when the
// document's shape does not allow.
bool remove_ours(Json& doc, const std::string& path, std::string& why) {
  Json* hooks = hooks_object(doc, false, path, why);
  if (!hooks) return why.empty();
  std::vector<std::string> emptied_events;
  for (auto& [event, entries] : hooks->items()) {
    if (!entries.is_array()) continue;  // not ours to judge: left as it is
    if (prune_ours(entries, nullptr) && entries.empty()) emptied_events.push_back(event);
  }
  for (const std::string& event : emptied_events) hooks->erase(event);
  if (!emptied_events.empty() && hooks->empty()) doc.erase("hooks");
  return true;
}

// A file that nobody may write: changing it would go against its owner's choice, which the
// system would not stop for every user (root, a rename in a writable folder).
bool read_only(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return false;
  return (st.permissions() & (fs::perms::owner_write | fs::perms::group_write |
                              fs::perms::others_write)) == fs::perms::none;
}

using Change = std::function<bool(Json&, std::string&)>;

HookSettingsOutcome change_settings(const std::string& path, const Change& change,
                                    const std::string& done, const std::string& already) {
  HookSettingsOutcome out;
  std::string target;
  try {
    target = resolve_links(path);
  } catch (const std::system_error&) {
    out.message = "cannot follow the links of " + quoted_path(path) + NOTHING_CHANGED;
    return out;
  }
  const fs::path folder = path_from_utf8(target).parent_path();
  for (int attempt = 1; attempt <= MAX_WRITE_TRIES; ++attempt) {
    const SettingsRead read = read_settings(path);
    if (!read.ok) {
      out.message = read.why + NOTHING_CHANGED;
      return out;
    }
    std::string why;
    const std::optional<Json> before = parse_settings(path, read.data, why);
    if (!before) {
      out.message = why + NOTHING_CHANGED;
      return out;
    }
    Json after = *before;
    if (!change(after, why)) {
      out.message = why + NOTHING_CHANGED;
      return out;
    }
    if (after == *before) {
      out.result = HookSettingsResult::UNCHANGED;
      out.message = already;
      return out;
    }
    if (read.identity.exists && read_only(path_from_utf8(target))) {
      out.message = quoted_path(path) + " is read-only" + NOTHING_CHANGED;
      return out;
    }
    if (detail::folder_marked_read_only(path_to_utf8(folder))) {
      out.message =
          "the folder " + quoted_path(path_to_utf8(folder)) + " is read-only" + NOTHING_CHANGED;
      return out;
    }
    try {
      create_private_folders(path_to_utf8(folder));
      const std::string backup = path + BACKUP_SUFFIX;
      std::error_code ec;
      if (read.identity.exists && !fs::exists(fs::symlink_status(path_from_utf8(backup), ec)))
        write_file_atomically(backup, read.data, 0600, TMP_SUFFIX, false);
      if (replace_file_if_unchanged(path, settings_text(after, read.data), 0600, TMP_SUFFIX, true,
                                    read.identity)) {
        out.result = HookSettingsResult::CHANGED;
        out.message = done;
        return out;
      }
    } catch (const std::exception& e) {
      out.message =
          std::string("cannot write ") + quoted_path(path) + ": " + e.what() + NOTHING_CHANGED;
      return out;
    }
  }
  out.message = quoted_path(path) + " changed under each of " + std::to_string(MAX_WRITE_TRIES) +
                " tries" + NOTHING_CHANGED;
  return out;
}

}  // namespace

std::string claude_settings_path() {
  return path_to_utf8(path_from_utf8(home_dir()) / ".claude" / "settings.json");
}

std::string tolvo_hook_program() {
  return path_to_utf8(path_from_utf8(executable_dir()) / detail::hook_program_file_name());
}

std::string hook_command(const std::string& program) {
  return detail::shell_word(program);
}

bool is_tolvo_hook_command(std::string_view command) {
  const std::string word = first_word(command);
  const std::size_t cut = word.find_last_of("/\\");
  const std::string_view name =
      cut == std::string::npos ? std::string_view(word) : std::string_view(word).substr(cut + 1);
  return name == "tolvo-hook" || ascii_iequal(name, "tolvo-hook.exe");
}

HookStatus claude_hook_status(const std::string& settings_path, const std::string& command) {
  HookStatus out;
  const SettingsRead read = read_settings(settings_path);
  if (!read.ok) {
    out.message = read.why;
    return out;
  }
  std::string why;
  std::optional<Json> doc = parse_settings(settings_path, read.data, why);
  if (!doc) {
    out.message = why;
    return out;
  }
  std::vector<std::string> missing, other;
  std::size_t ours_anywhere = 0;
  const Json* hooks = member(*doc, "hooks");
  for (const char* event : TOLVO_HOOK_EVENTS) {
    bool exact = false, any = false;
    if (const Json* entries = hooks ? member(*hooks, event) : nullptr;
        entries && entries->is_array()) {
      for (const Json& entry : *entries) {
        const Json* inner = member(entry, "hooks");
        if (!inner || !inner->is_array()) continue;
        for (const Json& h : *inner) {
          if (!is_ours(h)) continue;
          any = true;
          exact = exact || *member(h, "command") == command;
        }
      }
    }
    ours_anywhere += any;
    if (!any) missing.push_back(event);
    if (any && !exact) other.push_back(event);
  }
  auto list = [](const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
  };
  const std::string where = quoted_path(settings_path);
  if (ours_anywhere == 0) {
    out.state = HookInstallState::NOT_INSTALLED;
    out.message = "Tolvo's hooks are not in " + where;
  } else if (missing.empty() && other.empty()) {
    out.state = HookInstallState::INSTALLED;
    out.message = "Tolvo's hooks are in place in " + where + " (" +
                  list({std::begin(TOLVO_HOOK_EVENTS), std::end(TOLVO_HOOK_EVENTS)}) + ")";
  } else {
    out.state = HookInstallState::OUTDATED;
    out.message = "Tolvo's hooks are partly in " + where;
    if (!missing.empty()) out.message += "; missing for " + list(missing);
    if (!other.empty()) out.message += "; run another tolvo-hook for " + list(other);
  }
  return out;
}

HookSettingsOutcome install_claude_hooks(const std::string& settings_path,
                                         const std::string& command) {
  const std::string where = quoted_path(settings_path);
  return change_settings(
      settings_path,
      [&](Json& doc, std::string& why) { return add_ours(doc, command, settings_path, why); },
      "Tolvo's hooks added to " + where,
      "Tolvo's hooks are in place in " + where + NOTHING_CHANGED);
}

HookSettingsOutcome uninstall_claude_hooks(const std::string& settings_path) {
  const std::string where = quoted_path(settings_path);
  HookSettingsOutcome out = change_settings(
      settings_path,
      [&](Json& doc, std::string& why) { return remove_ours(doc, settings_path, why); },
      "Tolvo's hooks removed from " + where, "No hooks of Tolvo in " + where + NOTHING_CHANGED);
  return out;
}

}  // namespace tolvo
