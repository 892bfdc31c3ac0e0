/*
 * Makes random uppercase UUID text through libuuid.
 */
#include "platform/uuid.hpp"

#include <uuid/uuid.h>

namespace kmi {

std::string new_uuid_upper() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters plus the terminating NUL.
  char text[37];
  uuid_unparse_upper(raw, text);
  return std::string(text, 36);
}

}  // namespace kmi
