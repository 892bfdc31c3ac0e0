// The process entry: parse the command line, build the shared state of the
// run, dispatch to one subcommand and turn its result into the exit status.

#include <new>

#include "commands/cli.hpp"
#include "base/display_text.hpp"
#include "commands/engine.hpp"
#include "platform/os.hpp"

namespace {

// Running out of memory anywhere ends the process with a line that says so,
// instead of an abort. Nothing here may allocate.
void report_out_of_memory() {
  kmi::write_stderr("Error: out of memory\n");
  kmi::exit_now(1);
}

}  // namespace

int main(int argc, char** argv) {
  kmi::open_missing_standard_streams();
  std::set_new_handler(report_out_of_memory);
  kmi::ignore_broken_pipe_signal();
  const kmi::Cli cli = kmi::parse_command_line(argc, argv);
  kmi::Status status = kmi::Status::success();
  int exit_code = 0;
  {
    const kmi::Engine engine = kmi::make_engine();
    status = kmi::run_command(engine, cli, exit_code);
  }
  // Text of our own that could not be written is a failure too (a run that
  // already ends with a status of its own keeps it).
  if (status.ok() && exit_code == 0) status = kmi::first_stdout_failure();
  if (status.ok()) return exit_code;
  // The message may quote a path or a name from the command line or a
  // file: shown escaped, it cannot clear the screen or reorder the line.
  kmi::write_stderr("Error: " + kmi::display_escaped(status.message()) + "\n");
  return 1;
}
