#include "platform/trace_file.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/handle.hpp"
#include "platform/os.hpp"
#include "platform/stream.hpp"
#include "platform/windows/wide_text.hpp"

// Who may read a record: POSIX creates it with mode 0600. Here it gets a
// protected access list of one entry, the current user with read, write and
// delete access, so that nothing the folder passes down (a shared folder's
// "Users: read", say) applies to it. An existing file appended to gets
// the same list, as POSIX sets its mode. Administrators can still take the
// file over, as root can read a 0600 file.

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

Status failure_for(const std::string& path, DWORD error) {
  return os_error_status(static_cast<int>(error), path);
}

Status open_failure(const std::string& path) { return failure_for(path, GetLastError()); }

// A file at `path` cannot be found: no such file, or no such folder on the
// way to it (ENOENT covers both on POSIX).
bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// What the owner may do with a record: read, write and delete it, as mode
// 0600 allows; not run it. (The owner of a file may always read and change
// its access list.)
constexpr DWORD kOwnerAccess = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;

// An access list that admits the current user alone, in a security
// descriptor that marks it protected from inheritance.
class OwnerOnlyAccess {
 public:
  // Returns 0, or the system's error when the user or the list cannot be
  // had.
  DWORD build() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
    UniqueHandle token_handle(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return GetLastError();
    user_.resize(size);
    if (!GetTokenInformation(token, TokenUser, user_.data(), size, &size)) return GetLastError();
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    const PACL list = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(list, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(list, ACL_REVISION, kOwnerAccess, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, list, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return GetLastError();
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return 0;
  }

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PSECURITY_DESCRIPTOR descriptor() { return &descriptor_; }

 private:
  std::vector<unsigned char> user_;  // a TOKEN_USER, which the list's entry points into
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Why the open handle `file` may not serve as a record or a pin file; empty
// when it may: a file on disk that is no reparse point (a symbolic link or a
// junction, opened as itself) and no directory, or a character device such
// as NUL. Pipes are refused, as FIFOs are on POSIX.
std::string refusal_for(HANDLE file) {
  const DWORD type = GetFileType(file);
  if (type == FILE_TYPE_CHAR) return {};
  if (type == FILE_TYPE_PIPE) return "is a pipe, not a regular file";
  if (type != FILE_TYPE_DISK) return "is not a regular file";
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return "is not a regular file";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return "is a symbolic link or another reparse point, which is not followed";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "is a directory, not a regular file";
  return {};
}

// After CreateFileW failed with `error`: the refusal that says what is at
// the path when that is why (a directory cannot be opened as a file), or
// the system's description.
Status open_failure_at(const std::string& path, const std::wstring& wide, DWORD error) {
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
      return Status::failure(path + ": is a symbolic link or another reparse point, which is not followed");
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      return Status::failure(path + ": is a directory, not a regular file");
  }
  return failure_for(path, error);
}

}  // namespace

struct TraceOutput::Handle {
  explicit Handle(HANDLE handle) : file(handle) {}
  UniqueHandle file;
  bool partial_line = false;
};

TraceOutput::TraceOutput(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
TraceOutput::~TraceOutput() = default;

Status TraceOutput::open(const std::string& path, std::unique_ptr<TraceOutput>& out) {
  std::wstring wide;
  if (!wide_from_utf8(path, wide)) return Status::failure(path + ": path is not valid UTF-8");
  OwnerOnlyAccess owner_only;
  if (const DWORD error = owner_only.build(); error != 0) return failure_for(path, error);
  // Appending access alone: every write lands at the end, as with O_APPEND,
  // and the file's bytes before are kept. Reading is asked for to look at
  // the last byte. Others may read (the viewer follows a growing record)
  // and append (another run recording into the same file). WRITE_DAC and
  // READ_CONTROL let an existing file's access list be replaced; a device
  // such as NUL may refuse them, and has no list of ours to set, so it is
  // opened again without. FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic
  // link as itself, so that it is refused below and never followed.
  constexpr DWORD kAppend = FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE file = CreateFileW(wide.c_str(), kAppend | WRITE_DAC | READ_CONTROL, kShare,
                            owner_only.attributes(), OPEN_ALWAYS, kFlags, nullptr);
  DWORD opened = GetLastError();  // ERROR_ALREADY_EXISTS when the file was there
  bool may_set_access = true;
  if (file == INVALID_HANDLE_VALUE && opened == ERROR_ACCESS_DENIED) {
    file = CreateFileW(wide.c_str(), kAppend, kShare, owner_only.attributes(), OPEN_ALWAYS, kFlags,
                       nullptr);
    opened = GetLastError();
    may_set_access = false;
  }
  if (file == INVALID_HANDLE_VALUE) return open_failure_at(path, wide, opened);
  auto handle = std::make_unique<Handle>(file);
  if (const std::string why = refusal_for(file); !why.empty()) {
    return Status::failure(path + ": " + why);
  }
  // Devices such as NUL have no list of ours and no last byte.
  if (GetFileType(file) == FILE_TYPE_DISK) {
    if (opened == ERROR_ALREADY_EXISTS) {
      // A new file got the list when it was made; one that was there keeps
      // its own until it is replaced here.
      if (!may_set_access) return failure_for(path, ERROR_ACCESS_DENIED);
      if (!SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, owner_only.descriptor()))
        return open_failure(path);
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0) {
      OVERLAPPED at{};
      const ULONGLONG last = static_cast<ULONGLONG>(size.QuadPart - 1);
      at.Offset = static_cast<DWORD>(last);
      at.OffsetHigh = static_cast<DWORD>(last >> 32);
      char byte = '\n';
      DWORD got = 0;
      if (ReadFile(file, &byte, 1, &got, &at) && got == 1) handle->partial_line = byte != '\n';
    }
  }
  out.reset(new TraceOutput(std::move(handle)));
  return Status::success();
}

Status TraceOutput::append(std::string_view bytes) { return write_all(handle_->file.get(), bytes); }

bool TraceOutput::ends_in_partial_line() const { return handle_->partial_line; }

bool TraceOutput::deleted() const {
  FILE_STANDARD_INFO info{};
  if (GetFileType(handle_->file.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(handle_->file.get(), FileStandardInfo, &info, sizeof info)) {
    return false;
  }
  return info.DeletePending || info.NumberOfLinks == 0;
}

Status read_small_file(const std::string& path, size_t max, std::string& out, bool& exists) {
  out.clear();
  exists = false;
  std::wstring wide;
  if (!wide_from_utf8(path, wide)) return Status::failure(path + ": path is not valid UTF-8");
  const HANDLE file =
      CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (is_missing(error)) return Status::success();
    return open_failure_at(path, wide, error);
  }
  UniqueHandle handle(file);
  exists = true;
  if (const std::string why = refusal_for(file); !why.empty()) {
    return Status::failure(path + ": " + why);
  }
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return Status::success();
      return failure_for(path, error);
    }
    if (got == 0) return Status::success();
    if (out.size() + got > max) {
      return Status::failure(path + ": larger than " + std::to_string(max) + " bytes");
    }
    out.append(buffer, got);
  }
}

Status create_new_file(const std::string& path, std::string_view bytes) {
  std::wstring wide;
  if (!wide_from_utf8(path, wide)) return Status::failure(path + ": path is not valid UTF-8");
  // CREATE_NEW fails when the name is taken, as O_EXCL does. The file takes
  // the access list its folder passes down, as a 0644 file would its mode.
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return open_failure(path);
  UniqueHandle handle(file);
  const Status status = write_all(file, bytes);
  if (!status.ok()) {
    handle.reset();  // closed first: an open file cannot be deleted
    DeleteFileW(wide.c_str());
    return Status::failure(path + ": " + status.message());
  }
  return Status::success();
}

Status replace_file(const std::string& path, std::string_view bytes) {
  std::wstring wide;
  if (!wide_from_utf8(path, wide)) return Status::failure(path + ": path is not valid UTF-8");
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return open_failure(path);
  UniqueHandle handle(file);
  const Status status = write_all(file, bytes);
  if (!status.ok()) return Status::failure(path + ": " + status.message());
  return Status::success();
}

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
  const size_t wanted = std::min<size_t>(max, 1u << 30);
  out.resize(old_size + wanted);
  const Status status = read(out.data() + old_size, wanted, count);
  out.resize(old_size + count);
  return status;
}

Status TraceInput::read(char* data, size_t max, size_t& count) {
  const DWORD wanted = static_cast<DWORD>(std::min<size_t>(max, 1u << 30));
  DWORD got = 0;
  count = 0;
  if (!ReadFile(handle_->file.get(), data, wanted, &got, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return Status::success();
    return os_error_status(static_cast<int>(error));
  }
  count = got;
  return Status::success();
}

Status TraceInput::state(const std::string& path, State& out) {
  out = State{};
  const HANDLE file = handle_->file.get();
  out.regular = GetFileType(file) == FILE_TYPE_DISK;
  if (!out.regular) return Status::success();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return os_error_status(static_cast<int>(GetLastError()));
  out.size = static_cast<uint64_t>(size.QuadPart);
  BY_HANDLE_FILE_INFORMATION open_file{};
  if (!GetFileInformationByHandle(file, &open_file)) return Status::success();
  std::wstring wide;
  if (!wide_from_utf8(path, wide)) return Status::success();
  // Attributes only: this neither blocks a writer nor keeps the file.
  const HANDLE named_handle =
      CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named_handle == INVALID_HANDLE_VALUE) return Status::success();
  UniqueHandle named_file(named_handle);
  BY_HANDLE_FILE_INFORMATION named{};
  if (GetFileInformationByHandle(named_handle, &named)) {
    out.path_names_it = named.dwVolumeSerialNumber == open_file.dwVolumeSerialNumber &&
                        named.nFileIndexHigh == open_file.nFileIndexHigh &&
                        named.nFileIndexLow == open_file.nFileIndexLow;
  }
  return Status::success();
}

Status TraceInput::read_at(uint64_t offset, size_t max, std::string& out) {
  const HANDLE file = handle_->file.get();
  // A read at an offset moves the file pointer of a handle opened for
  // plain reads: put it back where read() left it.
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(file, zero, &position, FILE_CURRENT)) {
    return os_error_status(static_cast<int>(GetLastError()));
  }
  const DWORD wanted = static_cast<DWORD>(std::min<size_t>(max, 1u << 30));
  out.resize(wanted);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const bool read = ReadFile(file, out.data(), wanted, &got, &at) != 0;
  const DWORD error = read ? 0 : GetLastError();
  SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
  if (!read && error != ERROR_HANDLE_EOF) {
    out.clear();
    return os_error_status(static_cast<int>(error));
  }
  out.resize(read ? got : 0);
  return Status::success();
}

void catch_interrupts() { SetConsoleCtrlHandler(remember_interrupt, TRUE); }

bool interrupt_requested() { return g_interrupted.load(); }

}  // namespace kmi
