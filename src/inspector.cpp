#include "inspector.hpp"

namespace kmi {

Status run_inspector(const std::string&, const std::vector<std::string>&,
                     std::shared_ptr<FrameRingBuffer>) {
  return Status::failure("the inspect subcommand is not built yet");
}

}  // namespace kmi
