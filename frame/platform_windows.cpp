// The platform layer on Windows (built with mingw-w64): the standard streams
// through the C runtime's descriptors in binary mode, everything else through
// the Win32 API.
#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/keys/keys.h"
#include "platform.h"

namespace frame::platform {

namespace {

// A request on a descriptor that is not open must fail with EBADF, as on
// POSIX, not end the process in the runtime's invalid-parameter handler.
void IgnoreInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {}

// Text mode would turn 0x0A into 0x0D 0x0A on output, drop 0x0D before 0x0A
// on input and end the input at the first 0x1A: every byte must pass as it
// is. This runs before main, so no request is ever made in text mode.
struct BinaryStandardStreams {
  BinaryStandardStreams() {
    _set_invalid_parameter_handler(IgnoreInvalidParameter);
    for (const int handle : {0, 1, 2}) {
      _setmode(handle, _O_BINARY); // fails harmlessly on a descriptor that is not open
    }
  }
};
const BinaryStandardStreams BinaryModeOnStart;

// The runtime's requests take an unsigned int count.
constexpr std::size_t MaxRequest = INT_MAX;

// The runtime gives EINVAL for the codes of a pipe whose reader has closed
// its end (ERROR_NO_DATA; ERROR_PIPE_NOT_CONNECTED under wine), so the
// system's code is asked too.
bool IsBrokenPipe(int errorNumber) {
  const unsigned long systemError = _doserrno;
  return errorNumber == EPIPE || systemError == ERROR_BROKEN_PIPE || systemError == ERROR_NO_DATA ||
         systemError == ERROR_PIPE_NOT_CONNECTED;
}

// The error number of a failed runtime request: the system's code as POSIX
// systems name the same failure, where the runtime's own table has another
// or none (it gives EINVAL for ERROR_HANDLE_DISK_FULL, say).
int TranslateRequestError(int runtimeErrorNumber) {
  const int translated = TranslateSystemError(_doserrno);
  return translated != 0 ? translated : runtimeErrorNumber;
}

std::wstring Widen(const char* text) {
  // Paths and names arrive in UTF-8 where they are valid UTF-8, else in the
  // ANSI code page, as the runtime's own narrow calls read them.
  for (const UINT codePage : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
    const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    const int length = MultiByteToWideChar(codePage, flags, text, -1, nullptr, 0);
    if (length > 0) {
      std::wstring wide(static_cast<std::size_t>(length), L'\0');
      MultiByteToWideChar(codePage, flags, text, -1, wide.data(), length);
      wide.pop_back(); // the terminator
      return wide;
    }
  }
  return {};
}

HANDLE SystemHandle(int handle) { return reinterpret_cast<HANDLE>(_get_osfhandle(handle)); }

// An anonymous pipe cannot be waited on for data: a wait that has to wait
// hands the read itself to a thread of the pipe's own, and waits on the
// event that thread sets when the read is back; the bytes it brought wait
// here for the next ReadHandle. Only a wait starts such a read, and only
// when the pipe is empty, so a pipe that is never waited on is read
// directly, as before. The end of the input and a failed read are not kept:
// both stay as they are, and the direct read that follows meets them itself,
// with the runtime's own answer. One thread waits on and reads a handle at
// a time, as the stream thread does.
class PipeReader {
public:
  explicit PipeReader(HANDLE pipe) : Pipe(pipe) {}
  // Only a reader whose thread never started is ever destroyed.
  ~PipeReader() {
    for (const HANDLE event : {Requested, Done}) {
      if (event != nullptr) {
        ::CloseHandle(event);
      }
    }
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Makes the events, the buffer and the thread; false when the system
  // refuses one of them (the reader is then never used).
  bool Start() {
    Requested = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Buffer.reset(new (std::nothrow) unsigned char[Capacity]);
    if (Requested == nullptr || Done == nullptr || Buffer == nullptr) {
      return false;
    }
    const HANDLE thread = CreateThread(nullptr, 0, &PipeReader::Run, this, 0, nullptr);
    if (thread == nullptr) {
      return false;
    }
    ::CloseHandle(thread); // it runs until the process ends
    return true;
  }

  HANDLE ReadsFrom() const { return Pipe; }
  bool IsInFlight() const { return Asked; }
  bool HoldsBytes() const { return Taken < Held; }

  // Points an idle reader at another handle: the descriptor it served was
  // closed and its number given to another pipe. Bytes of the old pipe go.
  void Retarget(HANDLE pipe) {
    Pipe = pipe;
    Taken = Held = 0;
  }

  // Asks the thread for one read of the pipe.
  void Ask() {
    ResetEvent(Done);
    Asked = true;
    SetEvent(Requested);
  }

  // Waits up to `timeout` for the read in flight, and for `wake` when it is
  // given; true when the read is back (its bytes, if any, are held).
  bool Collect(DWORD timeout, const WakeSignal* wake = nullptr) {
    const HANDLE events[2] = {Done, wake != nullptr ? reinterpret_cast<HANDLE>(wake->WaitHandle())
                                                    : nullptr};
    // Both set: the first, input, wins, as on POSIX.
    if (WaitForMultipleObjects(wake != nullptr ? 2 : 1, events, FALSE, timeout) != WAIT_OBJECT_0) {
      return false;
    }
    Asked = false;
    Taken = 0;
    Held = Got;
    return true;
  }

  std::size_t Take(void* buffer, std::size_t count) {
    const std::size_t moved = std::min(count, Held - Taken);
    std::memcpy(buffer, Buffer.get() + Taken, moved);
    Taken += moved;
    return moved;
  }

private:
  // The frame asks for 64 KiB at a time.
  static constexpr DWORD Capacity = 64 * 1024;

  static DWORD WINAPI Run(void* self) {
    auto& reader = *static_cast<PipeReader*>(self);
    for (;;) {
      WaitForSingleObject(reader.Requested, INFINITE);
      DWORD got = 0;
      // ERROR_MORE_DATA, of a pipe in message mode, brings bytes too.
      if (!ReadFile(reader.Pipe, reader.Buffer.get(), Capacity, &got, nullptr) &&
          GetLastError() != ERROR_MORE_DATA) {
        got = 0;
      }
      reader.Got = got;
      SetEvent(reader.Done); // a barrier: Got is seen once Done is
    }
  }

  HANDLE Pipe;
  HANDLE Requested = nullptr; // auto-reset: one read per request
  HANDLE Done = nullptr;      // manual-reset: set while a read is back
  std::unique_ptr<unsigned char[]> Buffer;
  DWORD Got = 0; // written by the thread before Done is set
  bool Asked = false;
  std::size_t Taken = 0;
  std::size_t Held = 0;
};

// The readers, by descriptor. Each lives as long as the process, since its
// thread may sit in a read that only the pipe's writer can end: nothing here
// is ever freed, and so nothing is torn down under a running reader when
// the process ends.
class PipeReaders {
public:
  static PipeReaders& Get() {
    static PipeReaders* const readers = new PipeReaders;
    return *readers;
  }

  // The reader serving `pipe` on `handle`, or nullptr.
  PipeReader* Find(int handle, HANDLE pipe) {
    const std::lock_guard<std::mutex> guard(Lock);
    const auto found = ByHandle.find(handle);
    if (found == ByHandle.end() || found->second == nullptr || found->second->ReadsFrom() != pipe) {
      return nullptr;
    }
    return found->second;
  }

  // The reader serving `pipe` on `handle`, made when there is none; nullptr
  // when the system refuses one.
  PipeReader* FindOrMake(int handle, HANDLE pipe) {
    const std::lock_guard<std::mutex> guard(Lock);
    PipeReader*& reader = ByHandle[handle];
    if (reader != nullptr && reader->ReadsFrom() != pipe) {
      if (!reader->IsInFlight()) {
        reader->Retarget(pipe);
        return reader;
      }
      reader = nullptr; // left to its read of a pipe that is gone
    }
    if (reader == nullptr) {
      auto* made = new (std::nothrow) PipeReader(pipe);
      if (made == nullptr || !made->Start()) {
        delete made; // no thread started: nothing uses it
        return nullptr;
      }
      reader = made;
    }
    return reader;
  }

private:
  PipeReaders() = default;
  std::mutex Lock;
  std::map<int, PipeReader*> ByHandle;
};

} // namespace

SystemResult ReadHandle(int handle, void* buffer, std::size_t count) {
  if (count > 0) {
    if (PipeReader* reader = PipeReaders::Get().Find(handle, SystemHandle(handle))) {
      if (reader->IsInFlight()) {
        reader->Collect(INFINITE); // the read a wait started is this one
      }
      if (reader->HoldsBytes()) {
        return {reader->Take(buffer, count), 0};
      }
    }
  }
  // A pipe whose writer has gone reads as the end of input (0), as on POSIX.
  _doserrno = 0;
  const int got = _read(handle, buffer, static_cast<unsigned>(std::min(count, MaxRequest)));
  if (got >= 0) {
    return {static_cast<std::size_t>(got), 0};
  }
  return {0, TranslateRequestError(errno)};
}

SystemResult WriteHandle(int handle, const void* buffer, std::size_t count) {
  // The system's own error of this request only: an earlier read that met
  // a broken pipe (the end of its input) leaves its code behind.
  _doserrno = 0;
  const int put = _write(handle, buffer, static_cast<unsigned>(std::min(count, MaxRequest)));
  if (put >= 0) {
    return {static_cast<std::size_t>(put), 0};
  }
  const int errorNumber = errno;
  return {0, IsBrokenPipe(errorNumber) ? EPIPE : TranslateRequestError(errorNumber)};
}

int OpenClosedStandardHandles() {
  for (const int handle : {0, 1, 2}) {
    // -2: the runtime holds the number for a standard handle the process
    // was started without, and fails its requests (EBADF): no file opened
    // later can take it. -1: the number is free.
    const intptr_t system = _get_osfhandle(handle);
    if (system != -1) {
      continue;
    }
    const int opened = _wopen(L"NUL", (handle == 0 ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
    if (opened < 0) {
      return errno;
    }
    if (opened != handle) {
      const int moved = _dup2(opened, handle);
      const int errorNumber = errno;
      _close(opened);
      if (moved != 0) {
        return errorNumber;
      }
    }
  }
  return 0;
}

int RunOnThreadWithStack(std::size_t, const std::function<int()>& work) {
  // The main thread's stack is the size the executable asks for (1 MiB or
  // more), whatever the environment: no limit makes it smaller.
  return work();
}

void PrepareStandardStreams() {
  // Binary mode is set before main (BinaryModeOnStart); nothing else to do.
}

// A manual-reset event: raised, it stays so until lowered.
WakeSignal::WakeSignal() {
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event != nullptr) {
    Ends[0] = reinterpret_cast<std::intptr_t>(event);
  }
}

WakeSignal::~WakeSignal() {
  if (IsOpen()) {
    ::CloseHandle(reinterpret_cast<HANDLE>(Ends[0]));
  }
}

bool WakeSignal::IsOpen() const { return Ends[0] != -1; }

void WakeSignal::Raise() { SetEvent(reinterpret_cast<HANDLE>(Ends[0])); }

void WakeSignal::Lower() { ResetEvent(reinterpret_cast<HANDLE>(Ends[0])); }

bool WakeSignal::Wait(int milliseconds) const {
  const DWORD timeout = milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds);
  return WaitForSingleObject(reinterpret_cast<HANDLE>(Ends[0]), timeout) == WAIT_OBJECT_0;
}

bool WaitForInput(int handle, int milliseconds, const WakeSignal* wake) {
  const HANDLE system = SystemHandle(handle);
  const DWORD timeout = milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds);
  PipeReader* reader = PipeReaders::Get().Find(handle, system);
  // While the reader's read is in flight, nothing else is asked of the
  // handle: Windows holds any request on a handle of synchronous I/O (a
  // GetFileType or a PeekNamedPipe too) until the one before it ends.
  if (reader != nullptr && reader->HoldsBytes()) {
    return true;
  }
  if (reader != nullptr && reader->IsInFlight()) {
    return reader->Collect(timeout, wake);
  }
  if (system == INVALID_HANDLE_VALUE || GetFileType(system) != FILE_TYPE_PIPE) {
    return true; // a file never waits; a console cannot tell
  }
  DWORD available = 0;
  if (!PeekNamedPipe(system, nullptr, 0, nullptr, &available, nullptr) || available > 0) {
    return true; // data is ready, or the writer is gone: the input has ended
  }
  if (milliseconds == 0) {
    return false;
  }
  reader = PipeReaders::Get().FindOrMake(handle, system);
  if (reader == nullptr) {
    return true; // the system cannot tell
  }
  reader->Ask();
  return reader->Collect(timeout, wake);
}

std::string DescribeError(int errorNumber) {
  // The reasons the frame reports, in the words Linux uses, where the
  // runtime's differ ("Not enough space") or it has none.
  struct Reason {
    int ErrorNumber;
    const char* Text;
  };
  static constexpr Reason Reasons[] = {
      {ENOENT, "No such file or directory"},
      {EIO, "Input/output error"},
      {EBADF, "Bad file descriptor"},
      {ENOMEM, "Cannot allocate memory"},
      {EACCES, "Permission denied"},
      {ENOTDIR, "Not a directory"},
      {EISDIR, "Is a directory"},
      {EINVAL, "Invalid argument"},
      {EMFILE, "Too many open files"},
      {EFBIG, "File too large"},
      {ENOSPC, "No space left on device"},
      {EROFS, "Read-only file system"},
      {EPIPE, "Broken pipe"},
  };
  for (const Reason& each : Reasons) {
    if (each.ErrorNumber == errorNumber) {
      return each.Text;
    }
  }
  char text[256] = {};
  if (strerror_s(text, sizeof text, errorNumber) != 0) {
    return "error " + std::to_string(errorNumber);
  }
  return text;
}

std::string ReadCommandTail(int, const char* const*) {
  // The raw line, not argv: the quotes and blanks are part of what the DOS
  // programs saw.
  const wchar_t* line = GetCommandLineW();
  std::u16string text;
  for (; line != nullptr && *line != L'\0'; ++line) {
    text.push_back(static_cast<char16_t>(*line));
  }
  return keys::CutCommandTail(text);
}

bool PathExists(const char* path) {
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// The input's size when both handles are the same regular file.
std::optional<long long> SizeOfSharedFile(int input, int output) {
  const HANDLE in = SystemHandle(input);
  const HANDLE out = SystemHandle(output);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE ||
      GetFileType(in) != FILE_TYPE_DISK || GetFileType(out) != FILE_TYPE_DISK) {
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION inFile{};
  BY_HANDLE_FILE_INFORMATION outFile{};
  if (!GetFileInformationByHandle(in, &inFile) || !GetFileInformationByHandle(out, &outFile)) {
    return std::nullopt;
  }
  if ((inFile.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      inFile.dwVolumeSerialNumber != outFile.dwVolumeSerialNumber ||
      inFile.nFileIndexHigh != outFile.nFileIndexHigh ||
      inFile.nFileIndexLow != outFile.nFileIndexLow) {
    return std::nullopt;
  }
  return static_cast<long long>((static_cast<unsigned long long>(inFile.nFileSizeHigh) << 32u) |
                                inFile.nFileSizeLow);
}

} // namespace

bool InputIsOutput(int input, int output) {
  const std::optional<long long> size = SizeOfSharedFile(input, output);
  if (!size) {
    return false;
  }
  const long long offset = _lseeki64(input, 0, SEEK_CUR);
  return offset >= 0 && offset < *size;
}

// cmd.exe's ">>" leaves no mark on the handle that tells it from ">": an
// empty shared file counts as emptied either way.
bool OutputEmptiedInput(int input, int output) {
  const std::optional<long long> size = SizeOfSharedFile(input, output);
  return size && *size == 0;
}

const char* ReadEnvironment(const char* name) { return std::getenv(name); }

void EraseEnvironment(const char* name) {
  // The runtime keeps its own copy of the environment, which getenv points
  // into, beside the process's block, which other processes can read. (Its
  // wide copy exists only once a program asks for it; these never do.)
  if (char* value = std::getenv(name)) {
    volatile char* at = value;
    while (*at != '\0') {
      *at++ = '\0';
    }
  }
  const std::wstring wideName = Widen(name);
  const DWORD length = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (length > 1) {
    // A value of the same length takes the old one's place in the block.
    const std::wstring filler(length - 1, L'0');
    SetEnvironmentVariableW(wideName.c_str(), filler.c_str());
  }
  // "NAME=" removes the variable from both copies.
  const std::string removal = std::string(name) + "=";
  _putenv(removal.c_str());
  SetEnvironmentVariableW(wideName.c_str(), nullptr);
}

void ProtectProcessMemory() {
  // Windows writes no core files. The nearest thing to keeping the user's
  // other processes out is a process DACL that grants the user only to wait
  // for, query and end the process: no memory reads, no debugger, no remote
  // threads. Its owner could still rewrite it, and an administrator's debug
  // privilege passes it, as root passes the POSIX guard.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return;
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool known =
      size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) != 0;
  ::CloseHandle(token);
  if (!known) {
    return;
  }
  PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(userSid);
  std::vector<unsigned char> aclBuffer(aclSize);
  auto* acl = reinterpret_cast<ACL*>(aclBuffer.data());
  if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION,
                           SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                           userSid)) {
    return;
  }
  SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                  acl, nullptr);
}

bool IsTerminal(int handle) {
  // _isatty counts every character device: NUL too, which cmd.exe's "< nul"
  // gives.
  DWORD mode = 0;
  const HANDLE system = SystemHandle(handle);
  return system != INVALID_HANDLE_VALUE && GetConsoleMode(system, &mode) != 0;
}

// A console read that starts with Ctrl-Z returns no bytes: the end of input.
std::string DescribeEndOfTypedInput() { return "Ctrl-Z, then Enter, at the start of a line"; }

std::string NameManual(std::string_view program) {
  return "doc\\" + std::string(program) + ".html";
}

std::string AdviseOnBlank(std::string_view variable, bool atStart) {
  // cmd.exe's "set NAME=1234 && prog" keeps the blank before "&&".
  const std::string example = "set " + std::string(variable) + "=1234";
  return atStart ? "; in cmd.exe, write " + example + " with no space after ="
                 : "; in cmd.exe, write " + example + " with no space before &&";
}

int TranslateSystemError(unsigned long systemError) {
  struct Translation {
    unsigned long SystemError;
    int ErrorNumber;
  };
  static constexpr Translation Table[] = {
      {ERROR_FILE_NOT_FOUND, ENOENT},
      {ERROR_PATH_NOT_FOUND, ENOENT},
      {ERROR_INVALID_DRIVE, ENOENT},
      {ERROR_BAD_NETPATH, ENOENT},
      {ERROR_BAD_NET_NAME, ENOENT},
      {ERROR_INVALID_NAME, ENOENT},
      {ERROR_DIRECTORY, ENOTDIR},
      {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
      {ERROR_ACCESS_DENIED, EACCES},
      {ERROR_SHARING_VIOLATION, EACCES},
      {ERROR_LOCK_VIOLATION, EACCES},
      {ERROR_INVALID_HANDLE, EBADF},
      {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
      {ERROR_OUTOFMEMORY, ENOMEM},
      {ERROR_WRITE_PROTECT, EROFS},
      {ERROR_DISK_FULL, ENOSPC},
      {ERROR_HANDLE_DISK_FULL, ENOSPC},
      {ERROR_FILE_TOO_LARGE, EFBIG},
      {ERROR_BROKEN_PIPE, EPIPE},
      {ERROR_NO_DATA, EPIPE},
      {ERROR_PIPE_NOT_CONNECTED, EPIPE},
      {ERROR_NOT_READY, EIO},
      {ERROR_CRC, EIO},
      {ERROR_SEEK, EIO},
      {ERROR_SECTOR_NOT_FOUND, EIO},
      {ERROR_WRITE_FAULT, EIO},
      {ERROR_READ_FAULT, EIO},
      {ERROR_GEN_FAILURE, EIO},
      {ERROR_IO_DEVICE, EIO},
      {ERROR_DEV_NOT_EXIST, EIO},
      {ERROR_NETNAME_DELETED, EIO},
      {ERROR_UNEXP_NET_ERR, EIO},
      {ERROR_INVALID_PARAMETER, EINVAL},
  };
  for (const Translation& each : Table) {
    if (each.SystemError == systemError) {
      return each.ErrorNumber;
    }
  }
  return 0;
}

OpenResult OpenReadHandle(const char* path) {
  const std::wstring wide = Widen(path);
  _doserrno = 0;
  const int handle = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (handle >= 0) {
    return {handle, 0};
  }
  const int errorNumber = TranslateRequestError(errno);
  // A folder cannot be opened as a file at all: the system says only that
  // access is denied, where POSIX says what it is.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (errorNumber == EACCES && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {-1, EISDIR};
  }
  return {-1, errorNumber};
}

void CloseHandle(int handle) { _close(handle); }

int ReadPermissions(int) {
  return -1; // a new file takes its folder's permissions
}

std::optional<std::uint64_t> ReadFileSize(int handle) {
  const HANDLE system = SystemHandle(handle);
  LARGE_INTEGER size{};
  if (system == INVALID_HANDLE_VALUE || GetFileType(system) != FILE_TYPE_DISK ||
      !GetFileSizeEx(system, &size) || size.QuadPart < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

namespace {

// The new file that an interrupt removes: the console's control handler
// runs on a thread of its own and reaches only static storage.
wchar_t RemovedPath[32768];
std::atomic<bool> RemovesPath{false};

BOOL WINAPI RemoveNewFile(DWORD) {
  if (RemovesPath.load()) {
    DeleteFileW(RemovedPath); // opened to share deletion: gone once the process ends
  }
  return FALSE; // the next handler, in the end the default one, ends the process
}

} // namespace

ReplacingFile::ReplacingFile(std::string target, int permissions)
    : Target(std::move(target)), Permissions(permissions) {
  const std::wstring wide = Widen(Target.c_str());
  // A device (NUL, CON) cannot be replaced: it is written directly.
  const HANDLE existing =
      CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    if (GetFileType(existing) != FILE_TYPE_DISK) {
      Direct = true;
      FileHandle = _open_osfhandle(reinterpret_cast<intptr_t>(existing), _O_WRONLY | _O_BINARY);
      Error = FileHandle >= 0 ? 0 : EBADF;
      if (FileHandle < 0) {
        ::CloseHandle(existing);
      }
      return;
    }
    ::CloseHandle(existing);
  }
  const std::size_t slash = Target.find_last_of("\\/:");
  const std::string folder =
      slash == std::string::npos ? std::string() : Target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? Target : Target.substr(slash + 1);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string name = folder + "." + base.substr(0, 64) + "." +
                             std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount() + attempt);
    const std::wstring wideName = Widen(name.c_str());
    const HANDLE created = CreateFileW(wideName.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) {
        continue;
      }
      Error = TranslateSystemError(GetLastError());
      Error = Error != 0 ? Error : EACCES;
      return;
    }
    FileHandle = _open_osfhandle(reinterpret_cast<intptr_t>(created), _O_WRONLY | _O_BINARY);
    if (FileHandle < 0) {
      ::CloseHandle(created);
      DeleteFileW(wideName.c_str());
      Error = EMFILE;
      return;
    }
    NewPath = name;
    if (wideName.size() < std::size(RemovedPath)) {
      std::memcpy(RemovedPath, wideName.c_str(), (wideName.size() + 1) * sizeof(wchar_t));
      RemovesPath.store(true);
      SetConsoleCtrlHandler(RemoveNewFile, TRUE);
    }
    return;
  }
  Error = EEXIST;
}

ReplacingFile::~ReplacingFile() { Discard(); }

void ReplacingFile::Discard() {
  if (FileHandle >= 0) {
    _close(FileHandle);
    FileHandle = -1;
  }
  if (!NewPath.empty()) {
    DeleteFileW(Widen(NewPath.c_str()).c_str());
    NewPath.clear();
    RemovesPath.store(false);
    SetConsoleCtrlHandler(RemoveNewFile, FALSE);
  }
}

int ReplacingFile::Commit() {
  if (Error != 0) {
    return Error;
  }
  if (Direct) {
    _close(FileHandle);
    FileHandle = -1;
    return 0;
  }
  _doserrno = 0;
  int errorNumber = _commit(FileHandle) == 0 ? 0 : TranslateRequestError(errno);
  _close(FileHandle);
  FileHandle = -1;
  if (errorNumber == 0 &&
      !MoveFileExW(Widen(NewPath.c_str()).c_str(), Widen(Target.c_str()).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    errorNumber = TranslateSystemError(GetLastError());
    errorNumber = errorNumber != 0 ? errorNumber : EACCES;
  }
  if (errorNumber != 0) {
    Discard();
    return errorNumber;
  }
  NewPath.clear();
  RemovesPath.store(false);
  SetConsoleCtrlHandler(RemoveNewFile, FALSE);
  return 0;
}

void PrepareThreads() {
  // Threads get the executable's stack size; nothing to set.
}

void* AllocatePages(std::size_t size) {
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void FreePages(void* pages, std::size_t /*size*/) { VirtualFree(pages, 0, MEM_RELEASE); }

unsigned CountAvailableCores() {
  // The mask covers the process's processor group: at most 64.
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(processMask)));
  }
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1u;
}

// No signal tells of a broken pipe: the write fails, and the frame decides.
bool SignalsBrokenPipe() { return false; }

namespace {

// The console's control handler runs on a thread of its own and reaches only
// what stands in static storage: the text, and its length, published after
// the text.
char InterruptText[256];
std::atomic<std::size_t> InterruptLength{0};

BOOL WINAPI ClearLineAndEnd(DWORD event) {
  const std::size_t length = InterruptLength.load();
  if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && length > 0) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), InterruptText, static_cast<DWORD>(length), &written,
              nullptr);
  }
  return FALSE; // the default handler ends the process
}

} // namespace

void ClearLineOnInterrupt(std::string_view clearing) {
  InterruptLength.store(0);
  if (clearing.empty()) {
    SetConsoleCtrlHandler(ClearLineAndEnd, FALSE);
    return;
  }
  const std::size_t length = std::min(clearing.size(), sizeof InterruptText);
  std::memcpy(InterruptText, clearing.data(), length);
  InterruptLength.store(length);
  SetConsoleCtrlHandler(ClearLineAndEnd, TRUE);
}

} // namespace frame::platform
