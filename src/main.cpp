// The process entry: parse the command line, build the shared state of the
// run, dispatch to one subcommand and turn its result into the exit status.

#include "cli.hpp"
#include "engine.hpp"
#include "platform/os.hpp"

int main(int argc, char** argv) {
  kmi::ignore_broken_pipe_signal();
  const kmi::Cli cli = kmi::parse_command_line(argc, argv);
  kmi::Status status = kmi::Status::success();
  {
    const kmi::Engine engine = kmi::make_engine();
    status = kmi::run_command(engine, cli);
  }
  if (status.ok()) return 0;
  kmi::write_stderr("Error: " + status.message() + "\n");
  return 1;
}
