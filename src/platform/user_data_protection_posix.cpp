/*
 * Answers for systems that can't open sealed data: no bytes, and error 0.
 */
#include "platform/user_data_protection.h"

namespace tolvo {

bool user_data_protection_available() {
  return false;
}

UnprotectedData unprotect_user_data(std::string_view, std::string_view) {
  return {};
}

}  // namespace tolvo
