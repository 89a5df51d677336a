/*
 * Takes file times from macOS's stat fields, keeping the nanoseconds beside the whole seconds.
 */
#include "platform_base/stat_times_internal.h"

namespace tolvo::detail {

FileTime modified_time(const struct stat& st) {
  return {st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec};
}

FileTime changed_time(const struct stat& st) {
  return {st.st_ctimespec.tv_sec, st.st_ctimespec.tv_nsec};
}

}  // namespace tolvo::detail
