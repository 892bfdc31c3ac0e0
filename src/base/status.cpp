#include "base/status.hpp"

#include "platform/os.hpp"

namespace kmi {

Status Status::os_error(int code) { return Status(ErrorKind::kOs, code, os_error_text(code)); }

}  // namespace kmi
