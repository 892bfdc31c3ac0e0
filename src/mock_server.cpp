#include "mock_server.hpp"

namespace kmi {

Status run_mock_server(std::shared_ptr<FrameRingBuffer>) {
  return Status::failure("the mock subcommand is not built yet");
}

}  // namespace kmi
