#pragma once
// The steps of the hook spool that each system takes its own way (hook_spool_posix.cpp,
// hook_spool_win.cpp); hook_spool.cpp puts them together. Included by those files only.

#include <cstddef>
#include <optional>
#include <string>

namespace tolvo::detail {

// Makes `folder` (and its missing parents) owner-only when missing. False when it cannot, or
// when what stands there is a link, not a folder, or not the user's own: the spool is then
// not used at all.
bool prepare_spool_folder(const std::string& folder);

// Writes `data` to a new file `temporary` (owner-only, never through a link, failing when the
// name exists) and renames it to `final_path` once whole. False, leaving neither name behind,
// when a step fails.
bool write_spool_file(const std::string& temporary, const std::string& final_path,
                      const std::string& data);

// The bytes of the spool file `path` when it is a regular file of the user's own (its link not
// followed) of at most `max_bytes` bytes; nothing otherwise.
std::optional<std::string> read_spool_file(const std::string& path, std::size_t max_bytes);

// Deletes the entry `path` itself (a link, not what it points to); what cannot go stays.
void remove_spool_entry(const std::string& path);

// The running program's process id, for spool file names.
unsigned long process_id();

}  // namespace tolvo::detail
