/*
 * Takes file times from Linux's stat fields, keeping the nanoseconds beside the whole seconds.
 */
#include "platform_base/stat_times_internal.h"

namespace tolvo::detail {

FileTime modified_time(const struct stat& st) {
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

FileTime changed_time(const struct stat& st) {
  return {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

}  // namespace tolvo::detail
