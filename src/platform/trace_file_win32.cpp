#include "platform/trace_file.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "platform/handle.hpp"
#include "platform/os.hpp"
#include "platform/stream.hpp"
#include "platform/windows/wide_text.hpp"

// Who may read a record: POSIX creates it with mode 0600. Windows has no
// mode bits; a new file takes the access list its folder passes down, which
// for the user's own folders (the profile, its temporary folder) already
// admits only the user, the administrators and the system. A record written
// into a folder shared with others is as readable as that folder's other
// files; choose the folder accordingly.

namespace kmi {

namespace {

std::atomic<bool> g_interrupted{false};

BOOL WINAPI remember_interrupt(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    g_interrupted.store(true);
    return TRUE;  // handled: the process goes on
  }
  return FALSE;  // closing the console or logging off: the default ends us
}

Status open_failure(const std::string& path) {
  return Status::failure(path + ": " + os_error_text(static_cast<int>(GetLastError())));
}

}  // namespace

struct TraceOutput::Handle {
  explicit Handle(HANDLE handle) : file(handle) {}
  UniqueHandle file;
};

TraceOutput::TraceOutput(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
TraceOutput::~TraceOutput() = default;

Status TraceOutput::create(const std::string& path, std::unique_ptr<TraceOutput>& out) {
  std::wstring wide;
  if (!wide_from_utf8(path, wide)) return Status::failure(path + ": path is not valid UTF-8");
  // Appending access alone: every write lands at the end, as with O_APPEND.
  // Others may read (the viewer follows a growing record) but not write.
  const HANDLE file = CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return open_failure(path);
  auto handle = std::make_unique<Handle>(file);
  // OPEN_ALWAYS and then truncating (rather than CREATE_ALWAYS, which needs
  // write access) keeps the handle append-only. Devices such as NUL have no
  // length to cut and are left as they are.
  if (GetFileType(file) == FILE_TYPE_DISK) {
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end))
      return open_failure(path);
  }
  out.reset(new TraceOutput(std::move(handle)));
  return Status::success();
}

Status TraceOutput::append(std::string_view bytes) { return write_all(handle_->file.get(), bytes); }

struct TraceInput::Handle {
  explicit Handle(HANDLE handle) : file(handle) {}
  UniqueHandle file;
};

TraceInput::TraceInput(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
TraceInput::~TraceInput() = default;

Status TraceInput::open(const std::string& path, std::unique_ptr<TraceInput>& out) {
  std::wstring wide;
  if (!wide_from_utf8(path, wide)) return Status::failure(path + ": path is not valid UTF-8");
  // The recorder may still be writing: share everything with it.
  const HANDLE file =
      CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return open_failure(path);
  out.reset(new TraceInput(std::make_unique<Handle>(file)));
  return Status::success();
}

Status TraceInput::read(std::string& out, size_t max, size_t& count) {
  const size_t old_size = out.size();
  const DWORD wanted = static_cast<DWORD>(std::min<size_t>(max, 1u << 30));
  out.resize(old_size + wanted);
  DWORD got = 0;
  if (!ReadFile(handle_->file.get(), out.data() + old_size, wanted, &got, nullptr)) {
    const DWORD error = GetLastError();
    out.resize(old_size);
    count = 0;
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return Status::success();
    return Status::failure(os_error_text(static_cast<int>(error)));
  }
  out.resize(old_size + got);
  count = got;
  return Status::success();
}

void catch_interrupts() { SetConsoleCtrlHandler(remember_interrupt, TRUE); }

bool interrupt_requested() { return g_interrupted.load(); }

}  // namespace kmi
