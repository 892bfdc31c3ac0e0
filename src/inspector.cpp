#include "inspector.hpp"

#include <thread>
#include <utility>

#include "console.hpp"
#include "debug_list.hpp"
#include "platform/child_process.hpp"
#include "platform/clock.hpp"
#include "platform/line_io.hpp"
#include "platform/os.hpp"
#include "platform/uuid.hpp"
#include "protocol.hpp"
#include "threat_scan.hpp"

namespace kmi {

std::string launch_line(const std::string& cmd, const std::vector<std::string>& args) {
  return "  [*] Launching Child MCP Server: " + cmd + " " + debug_list(args) + "\n";
}

bool record_tool_call(std::string_view line, FrameRingBuffer& ring) {
  // The method of a tools/call request holds the bytes "tools/call" unless a
  // character of it is escaped, which needs a backslash. A line with neither
  // cannot be one and is not parsed: most of what passes is not a tool call.
  if (line.find("tools/call") == std::string_view::npos &&
      line.find('\\') == std::string_view::npos) {
    return false;
  }
  std::optional<ToolCall> call = read_tool_call(line, kMaxFrameParamsBytes);
  if (!call) return false;

  McpFrame frame;
  frame.method = std::move(call->name);
  frame.security_alerts = scan_threats(line);
  frame.is_error = !frame.security_alerts.empty();
  frame.id = "CALL-" + new_uuid_upper();
  frame.timestamp = utc_timestamp_now();
  frame.params = std::move(call->params);
  frame.latency_us = 0;  // requests are not paired with responses
  ring.push(std::move(frame));
  return true;
}

void relay_agent_to_child(NativeHandle input, UniqueHandle child_stdin,
                          std::shared_ptr<FrameRingBuffer> ring) {
  LineReader agent(input);
  LineWriter child(child_stdin.get());
  std::string line;
  while (agent.next(line) == LineReader::Result::kLine) {
    record_tool_call(line, *ring);
    // A child that has closed its input or exited makes this fail; the agent
    // is still read, and its tool calls still recorded, until it lets go.
    child.write_line(line);
  }
  // Leaving closes child_stdin, which the child sees as the end of its input,
  // and drops this relay's reference to the ring.
}

void relay_child_to_agent(UniqueHandle child_stdout, NativeHandle output) {
  LineReader child(child_stdout.get());
  LineWriter agent(output);
  std::string line;
  while (child.next(line) == LineReader::Result::kLine) {
    agent.write_line(line);
  }
}

Status run_inspector(const InspectCommand& command, std::shared_ptr<FrameRingBuffer> ring) {
  const std::string& cmd = command.cmd;
  const std::vector<std::string>& args = command.args;
  // Both go to standard output, the agent's channel, ahead of any relayed line.
  print_banner();
  write_stdout(launch_line(cmd, args));

  ChildProcess child;
  Status started = ChildProcess::start(cmd, args, child);
  if (!started.ok()) return started;

  UniqueHandle child_stdin = child.take_stdin();
  UniqueHandle child_stdout = child.take_stdout();
  if (!child_stdin.valid()) internal_fault("Failed to open child stdin");
  if (!child_stdout.valid()) internal_fault("Failed to open child stdout");

  // The agent's side of both relays is this process's own standard streams.
  std::thread upstream(relay_agent_to_child, standard_input(), std::move(child_stdin), ring);
  std::thread downstream(relay_child_to_agent, std::move(child_stdout), standard_output());
  upstream.join();
  downstream.join();
  // The exit status, and a failed wait, do not change the outcome of the run.
  child.wait();
  return Status::success();
}

}  // namespace kmi
