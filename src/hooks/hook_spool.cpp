#include "hooks/hook_spool.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include "core/json_input.h"
#include "core/utf8.h"
#include "hooks/hook_spool_internal.h"
#include "platform_base/clock.h"
#include "platform_base/dir_listing.h"
#include "platform_base/paths.h"
#include "platform_base/state_folder.h"

namespace tolvo {

namespace {

constexpr const char* SPOOL_SUFFIX = ".json";
constexpr const char* TEMPORARY_SUFFIX = ".tmp";
// A temporary file this old belongs to a writer that died between its write and its rename.
constexpr double STALE_TEMPORARY_S = 60;
// Names one take looks at at most: far more than tolvo-hook ever leaves (HOOK_SPOOL_MAX_FILES),
// so that a folder filled by other means costs a bounded listing; the rest waits a tick.
constexpr std::size_t LISTED_MAX = 16 * HOOK_SPOOL_MAX_FILES;
// The identity tolvo-hook gives is well below this; one from a spool file is cut to it.
constexpr std::size_t HOOK_ID_MAX = 64;

struct KindName {
  HookKind kind;
  const char* name;
};
constexpr KindName KIND_NAMES[] = {
    {HookKind::PERMISSION, "permission"},
    {HookKind::QUESTION, "question"},
    {HookKind::DONE, "done"},
    {HookKind::WORK, "work"},
    {HookKind::END, "end"},
};

const char* kind_name(HookKind kind) {
  for (const KindName& k : KIND_NAMES)
    if (k.kind == kind) return k.name;
  return "work";
}

std::optional<HookKind> kind_from_name(const std::string& name) {
  for (const KindName& k : KIND_NAMES)
    if (name == k.name) return k.kind;
  return std::nullopt;
}

// A text as the desk may show it: well-formed UTF-8, every control character (C0, DEL, C1) a
// space, at most `max_bytes` bytes cut before a character that would not fit.
std::string clean_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  std::string one;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = next_code_point(text, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) cp = ' ';
    one.clear();
    append_utf8(cp, one);
    if (out.size() + one.size() > max_bytes) break;
    out += one;
  }
  return out;
}

// The last component of a working folder, written with either separator ("" for a root).
std::string_view last_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

const std::string* string_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::optional<HookKind> kind_of_hook(const Json& payload, const std::string& name) {
  if (name == "Notification") {
    const std::string* type = string_member(payload, "notification_type");
    if (!type) return std::nullopt;
    if (*type == "permission_prompt") return HookKind::PERMISSION;
    if (*type == "elicitation_dialog") return HookKind::QUESTION;
    if (*type == "idle_prompt") return HookKind::DONE;
    return std::nullopt;
  }
  if (name == "Stop") return HookKind::DONE;
  if (name == "UserPromptSubmit" || name == "PreToolUse" || name == "PostToolUse")
    return HookKind::WORK;
  if (name == "SessionEnd") return HookKind::END;
  return std::nullopt;
}

std::optional<Json> parse_object(std::string_view text) {
  try {
    Json doc = parse_json(text);
    if (doc.is_object()) return doc;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The event with each text cleaned and bounded; nothing without a session (blank counts as none).
std::optional<HookEvent> cleaned(HookKind kind, std::string_view session, std::string_view project,
                                 std::string_view message, double at, std::string_view id) {
  HookEvent e;
  e.kind = kind;
  e.session = clean_text(session, HOOK_SESSION_MAX);
  if (e.session.find_first_not_of(' ') == std::string::npos) return std::nullopt;
  e.project = clean_text(project, HOOK_PROJECT_MAX);
  e.message = clean_text(message, HOOK_MESSAGE_MAX);
  e.at = std::isfinite(at) ? at : 0;
  e.id = clean_text(id, HOOK_ID_MAX);
  return e;
}

std::string spool_text(const HookEvent& e) {
  Json doc = Json::object();
  doc["kind"] = kind_name(e.kind);
  doc["session"] = e.session;
  doc["project"] = e.project;
  doc["message"] = e.message;
  doc["at"] = e.at;
  doc["id"] = e.id;
  return doc.dump();
}

std::optional<HookEvent> event_from_spool_text(std::string_view text) {
  const std::optional<Json> doc = parse_object(text);
  if (!doc) return std::nullopt;
  const std::string* kind = string_member(*doc, "kind");
  const std::string* session = string_member(*doc, "session");
  const std::string* project = string_member(*doc, "project");
  const std::string* message = string_member(*doc, "message");
  const std::string* id = string_member(*doc, "id");
  const Json* at = member(*doc, "at");
  if (!kind || !session || !project || !message || !id || !at || !at->is_number())
    return std::nullopt;
  const std::optional<HookKind> k = kind_from_name(*kind);
  if (!k) return std::nullopt;
  return cleaned(*k, *session, *project, *message, at->get<double>(), *id);
}

// A name that sorts by the time it was made and that no other writer picks: the time in
// microseconds (fixed width), the process, a random part.
std::string unique_stem() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const double t = now();
  const std::uint64_t us =
      t > 0 && std::isfinite(t) ? static_cast<std::uint64_t>(t * 1e6) : std::uint64_t{0};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%017" PRIu64 "-%lu-%016" PRIx64, us, detail::process_id(),
                static_cast<std::uint64_t>(random()));
  return buf;
}

std::string join(const std::string& folder, std::string_view name) {
  return path_to_utf8(path_from_utf8(folder) / path_from_utf8(std::string(name)));
}

}  // namespace

std::string hook_spool_folder() {
  return join(state_folder(), "hooks");
}

std::string new_hook_event_id() {
  return unique_stem();
}

std::optional<HookEvent> hook_event_from_payload(std::string_view payload, double now,
                                                 std::string id) {
  if (payload.size() > HOOK_PAYLOAD_MAX) return std::nullopt;
  const std::optional<Json> doc = parse_object(payload);
  if (!doc) return std::nullopt;
  const std::string* name = string_member(*doc, "hook_event_name");
  const std::string* session = string_member(*doc, "session_id");
  if (!name || !session) return std::nullopt;
  const std::optional<HookKind> kind = kind_of_hook(*doc, *name);
  if (!kind) return std::nullopt;
  const std::string* cwd = string_member(*doc, "cwd");
  const std::string* message = *name == "Notification" ? string_member(*doc, "message") : nullptr;
  return cleaned(*kind, *session, cwd ? last_component(*cwd) : std::string_view(),
                 message ? std::string_view(*message) : std::string_view(), now, id);
}

bool put_hook_event(const std::string& folder, const HookEvent& event) {
  const std::optional<HookEvent> e =
      cleaned(event.kind, event.session, event.project, event.message, event.at, event.id);
  if (!e || !detail::prepare_spool_folder(folder)) return false;
  std::size_t entries = 0;
  if (!list_folder(
          folder, [](std::string_view) { return false; }, [&](const DirEntry&) { ++entries; }))
    return false;
  if (entries >= HOOK_SPOOL_MAX_FILES) return false;
  const std::string stem = unique_stem();
  return detail::write_spool_file(join(folder, "." + stem + TEMPORARY_SUFFIX),
                                  join(folder, stem + SPOOL_SUFFIX), spool_text(*e));
}

std::vector<HookEvent> take_hook_events(const std::string& folder, std::size_t max) {
  std::vector<HookEvent> out;
  if (max == 0 || !detail::prepare_spool_folder(folder)) return out;
  struct Entry {
    std::string name;
    bool temporary = false;
    bool stale = false;
  };
  std::vector<Entry> entries;
  const double t = now();
  list_folder(
      folder, [](std::string_view name) { return !name.empty() && name.front() == '.'; },
      [&](const DirEntry& d) {
        if (entries.size() >= LISTED_MAX) return;
        Entry e{std::string(d.name)};
        e.temporary = !e.name.empty() && e.name.front() == '.' &&
                      std::string_view(e.name).ends_with(TEMPORARY_SUFFIX);
        // A writer's file between its write and its rename stays, unless its writer is gone.
        e.stale = !d.has_status || t - d.status.modified.seconds() > STALE_TEMPORARY_S;
        entries.push_back(std::move(e));
      });
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::size_t looked_at = 0;
  for (const Entry& e : entries) {
    if (looked_at >= max) break;
    if (e.temporary && !e.stale) continue;
    ++looked_at;
    const std::string path = join(folder, e.name);
    if (!e.temporary && e.name.front() != '.' && std::string_view(e.name).ends_with(SPOOL_SUFFIX)) {
      if (const std::optional<std::string> text =
              detail::read_spool_file(path, HOOK_SPOOL_FILE_MAX))
        if (std::optional<HookEvent> event = event_from_spool_text(*text))
          out.push_back(std::move(*event));
    }
    detail::remove_spool_entry(path);
  }
  return out;
}

}  // namespace tolvo
