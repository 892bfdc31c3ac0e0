#include "commands/engine.hpp"

#include "trace/html_page.hpp"
#include "commands/inspector.hpp"
#include "commands/mitm_proxy.hpp"
#include "commands/mock_server.hpp"
#include "replay/replay.hpp"
#include "commands/self_test.hpp"
#include "trace/view.hpp"

namespace kmi {

Engine make_engine() {
  return Engine{std::make_shared<FrameRingBuffer>(), std::make_shared<MerkleChronicle>()};
}

Status run_command(const Engine& engine, const Cli& cli, int& exit_code) {
  exit_code = 0;
  if (!cli.command) return run_self_test(*engine.ring, *engine.chronicle);
  struct Dispatch {
    const Engine& engine;
    int& exit_code;
    Status operator()(const TestCommand&) const { return run_self_test(*engine.ring, *engine.chronicle); }
    Status operator()(const InspectCommand& c) const {
      return run_inspector(InspectOptions{c.cmd, c.args, c.record_path, c.redact, c.pin_path},
                           engine.ring, exit_code);
    }
    Status operator()(const ProxyCommand& c) const {
      return run_mitm_proxy(ProxyOptions{c.port, c.upstream, c.headers, c.upstream_ca,
                                         c.record_path, c.redact, c.pin_path},
                            exit_code);
    }
    Status operator()(const MockCommand&) const { return run_mock_server(engine.ring); }
    Status operator()(const ViewCommand& c) const {
      if (c.html_path && c.follow) {
        return Status::invalid_input("--html writes the trace as it stands and cannot follow it");
      }
      if (c.html_path && c.session) {
        return Status::invalid_input("--html shows every session of the trace; --session is for the report");
      }
      if (c.html_path) return run_view_html(c.path, *c.html_path);
      return run_view(ViewOptions{c.path, c.follow, c.session});
    }
    Status operator()(const ReplayCommand& c) const { return run_replay(c, exit_code); }
  };
  return std::visit(Dispatch{engine, exit_code}, *cli.command);
}

}  // namespace kmi
