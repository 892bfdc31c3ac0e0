#include "platform/child_process.hpp"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <utility>

#include "platform/windows/wide_text.hpp"
#include "platform/os.hpp"

namespace kmi {

namespace {

Status last_error() { return os_error_status(static_cast<int>(GetLastError())); }

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring environment_variable(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length);
  return value;
}

std::vector<std::wstring> split(const std::wstring& list) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(L';', start), list.size());
    if (end > start) parts.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool has_extension(const std::wstring& name) {
  const size_t dot = name.find_last_of(L'.');
  return dot != std::wstring::npos && name.find_first_of(L"/\\", dot) == std::wstring::npos;
}

// The candidates for `base`: itself when it names an extension, then `base`
// with each extension the system runs directly. A script extension from
// PATHEXT (.bat, .cmd) would need a shell, which we never start; so only
// .exe and .com are tried.
std::vector<std::wstring> candidates(const std::wstring& base) {
  std::vector<std::wstring> result;
  if (has_extension(base)) result.push_back(base);
  std::vector<std::wstring> extensions = split(environment_variable(L"PATHEXT"));
  if (extensions.empty()) extensions = {L".COM", L".EXE"};
  for (const std::wstring& extension : extensions) {
    std::wstring lower = extension;
    for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
    if (lower == L".exe" || lower == L".com") result.push_back(base + extension);
  }
  return result;
}

std::optional<std::wstring> find_program(const std::wstring& name) {
  for (const std::wstring& dir : split(environment_variable(L"PATH"))) {
    std::wstring base = dir;
    if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
    base += name;
    for (const std::wstring& candidate : candidates(base))
      if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Appends `arg` to `line` so that the C runtime's parser gives it back
// unchanged: quoted when it is empty or holds white space or a quote, with
// the backslashes before a quote (and before the closing quote) doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// This process's environment with `options` applied, as the block of
// NUL-terminated "NAME=value" strings CreateProcessW takes. Names compare
// without regard to case, as Windows does.
std::wstring child_environment(const std::vector<std::wstring>& set,
                               const std::vector<std::wstring>& unset) {
  const auto name_of = [](std::wstring_view entry) {
    // A leading "=" belongs to the name (the hidden "=C:" entries).
    std::wstring name(entry.substr(0, entry.find(L'=', 1)));
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
    return name;
  };
  std::vector<std::wstring> dropped;
  for (const std::wstring& name : unset) dropped.push_back(name_of(name));
  for (const std::wstring& entry : set) dropped.push_back(name_of(entry));
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0';
       entry += wcslen(entry) + 1) {
    if (std::find(dropped.begin(), dropped.end(), name_of(entry)) != dropped.end()) continue;
    block.append(entry);
    block += L'\0';
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  for (const std::wstring& entry : set) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// An inheritable duplicate of `handle`, for the child's handle list: the
// caller's own handles stay non-inheritable.
Status inheritable_copy(HANDLE handle, UniqueHandle& copy) {
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &duplicate, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return last_error();
  copy = UniqueHandle(duplicate);
  return Status::success();
}

// Owns the attribute list that names the handles a child inherits.
class HandleList {
 public:
  Status init(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return last_error();
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return last_error();
    return Status::success();
  }
  ~HandleList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

bool valid_handle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

}  // namespace

Status ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                           ChildProcess& child, const ChildOptions& options) {
  if (program.empty()) return Status::invalid_input("program path has no file name");
  std::wstring wide_program;
  if (!wide_from_utf8(program, wide_program))
    return Status::invalid_input("program path is not valid UTF-8");
  // argv[0] is split by simpler rules than the other arguments: up to the
  // next quote, with no escapes; a program path with a quote cannot pass.
  if (wide_program.find(L'"') != std::wstring::npos)
    return Status::invalid_input("program path contains a quote");
  const char last = program.back();
  if (last == '/' || last == '\\') return Status::invalid_input("program path has no file name");

  std::wstring path;
  if (wide_program.find_first_of(L"/\\") == std::wstring::npos) {
    std::optional<std::wstring> found = find_program(wide_program);
    if (!found) return Status::not_found("program not found");
    path = std::move(*found);
  } else {
    // The system needs the extension; "dir\\tool" means "dir\\tool.exe" as
    // it does in a shell.
    path = wide_program;
    if (!is_file(path) && !has_extension(path) && is_file(path + L".exe")) path += L".exe";
  }

  std::wstring command_line;
  const bool spaced = wide_program.find_first_of(L" \t") != std::wstring::npos;
  command_line = spaced ? L"\"" + wide_program + L"\"" : wide_program;
  for (const std::string& arg : args) {
    std::wstring wide_arg;
    if (!wide_from_utf8(arg, wide_arg)) return Status::invalid_input("argument is not valid UTF-8");
    command_line += L' ';
    append_quoted(command_line, wide_arg);
  }

  std::wstring environment;
  const bool own_environment = options.set_env.empty() && options.unset_env.empty();
  if (!own_environment) {
    std::vector<std::wstring> set, unset;
    for (const auto* list : {&options.set_env, &options.unset_env}) {
      for (const std::string& entry : *list) {
        std::wstring wide;
        if (!wide_from_utf8(entry, wide))
          return Status::invalid_input("environment entry is not valid UTF-8");
        (list == &options.set_env ? set : unset).push_back(std::move(wide));
      }
    }
    environment = child_environment(set, unset);
  }

  const bool own_stdout = options.stdout_target == kInvalidHandle;
  Pipe input, output, error;
  Status status = open_pipe(input);
  if (status.ok() && own_stdout) status = open_pipe(output);
  if (status.ok() && options.pipe_stderr) status = open_pipe(error);
  if (!status.ok()) return status;

  // The child's three standard handles, as inheritable copies named in an
  // explicit list: it inherits those and nothing else, whatever other
  // threads make inheritable meanwhile.
  UniqueHandle child_in, child_out, child_err;
  status = inheritable_copy(input.read_end.get(), child_in);
  if (status.ok())
    status = inheritable_copy(own_stdout ? output.write_end.get() : options.stdout_target, child_out);
  const HANDLE our_stderr = GetStdHandle(STD_ERROR_HANDLE);
  if (status.ok() && options.pipe_stderr) status = inheritable_copy(error.write_end.get(), child_err);
  else if (status.ok() && valid_handle(our_stderr)) status = inheritable_copy(our_stderr, child_err);
  if (!status.ok()) return status;

  std::vector<HANDLE> inherited = {child_in.get(), child_out.get()};
  if (child_err.valid()) inherited.push_back(child_err.get());
  HandleList handle_list;
  status = handle_list.init(inherited);
  if (!status.ok()) return status;

  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!valid_handle(job.get())) return last_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return last_error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.get();
  startup.StartupInfo.hStdOutput = child_out.get();
  startup.StartupInfo.hStdError = child_err.valid() ? child_err.get() : nullptr;
  startup.lpAttributeList = handle_list.get();

  // Started suspended so that it is in the job before it runs a single
  // instruction (and before it can start children of its own).
  PROCESS_INFORMATION info{};
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (!CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                      own_environment ? nullptr : environment.data(), nullptr,
                      &startup.StartupInfo, &info))
    return os_error_status(static_cast<int>(GetLastError()), program);
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const Status failed = last_error();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return failed;
  }
  ResumeThread(thread.get());

  // The child's ends (and their inheritable copies) close here, in this
  // process, as they go out of scope.
  ChildProcess started;
  started.pid_ = static_cast<int>(info.dwProcessId);
  started.process_ = std::move(process);
  started.job_ = std::move(job);
  started.stdin_ = std::move(input.write_end);
  started.stdout_ = std::move(output.read_end);
  started.stderr_ = std::move(error.read_end);
  child = std::move(started);
  return Status::success();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      process_(std::move(other.process_)),
      job_(std::move(other.job_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    process_ = std::move(other.process_);
    job_ = std::move(other.job_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  // Close our ends first so that a child reading its input sees the end.
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  wait();
}

namespace {

// Reaps the child once it has exited: its exit code, and the handles let go.
// Closing the job then ends whatever the child left running in it.
std::optional<ChildProcess::ExitStatus> collect(UniqueHandle& process, UniqueHandle& job, int& pid) {
  DWORD code = 0;
  const bool known = GetExitCodeProcess(process.get(), &code);
  process.reset();
  job.reset();
  pid = -1;
  if (!known) return std::nullopt;
  ChildProcess::ExitStatus status;
  status.code = static_cast<int>(code);
  return status;
}

}  // namespace

std::optional<ChildProcess::ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0 || !process_.valid()) return std::nullopt;
  if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
    pid_ = -1;
    return std::nullopt;
  }
  return collect(process_, job_, pid_);
}

std::optional<ChildProcess::ExitStatus> ChildProcess::try_wait() {
  if (pid_ <= 0 || !process_.valid()) return std::nullopt;
  const DWORD result = WaitForSingleObject(process_.get(), 0);
  if (result == WAIT_TIMEOUT) return std::nullopt;
  if (result != WAIT_OBJECT_0) {
    pid_ = -1;
    return std::nullopt;
  }
  return collect(process_, job_, pid_);
}

void ChildProcess::kill() {
  if (pid_ > 0 && process_.valid()) TerminateProcess(process_.get(), 1);
}

// Windows has no gentle request to end a console program that is not in a
// console of its own; the child ends as with kill().
void ChildProcess::terminate() { kill(); }

bool process_exited_within(int pid, int timeout_ms) {
  // OpenProcess fails (with NULL) for a process that is gone.
  const HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (handle == nullptr) return true;
  UniqueHandle process(handle);
  return WaitForSingleObject(process.get(), static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
}

}  // namespace kmi
