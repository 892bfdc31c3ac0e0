#include "mitm_proxy.hpp"

namespace kmi {

Status run_mitm_proxy(uint16_t) {
  return Status::failure("the proxy subcommand is not built yet");
}

}  // namespace kmi
