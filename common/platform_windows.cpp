// The platform layer on Windows (built with mingw-w64): the standard streams
// through the C runtime's descriptors in binary mode, everything else through
// the Win32 API.
#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "command_tail.h"
#include "platform.h"

namespace filter::platform {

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

} // namespace

SystemResult ReadHandle(int handle, void* buffer, std::size_t count) {
  // A pipe whose writer has gone reads as the end of input (0), as on POSIX.
  const int got = _read(handle, buffer, static_cast<unsigned>(std::min(count, MaxRequest)));
  if (got >= 0) {
    return {static_cast<std::size_t>(got), 0};
  }
  return {0, errno};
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
  return {0, IsBrokenPipe(errorNumber) ? EPIPE : errorNumber};
}

void PrepareStandardStreams() {
  // Binary mode is set before main (BinaryModeOnStart); nothing else to do.
}

namespace {

// Whether a read would wait now: only a pipe with nothing in it waits.
bool ReadWouldWaitNow(HANDLE system) {
  if (system == INVALID_HANDLE_VALUE || GetFileType(system) != FILE_TYPE_PIPE) {
    return false; // a file never waits; a console cannot tell
  }
  DWORD available = 0;
  if (!PeekNamedPipe(system, nullptr, 0, nullptr, &available, nullptr)) {
    return false; // the writer is gone: the input has ended
  }
  return available == 0;
}

} // namespace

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
  // An anonymous pipe cannot be waited on for data, so it is looked at
  // again each millisecond until the time is up; the wake's event ends the
  // wait at once.
  const HANDLE system = SystemHandle(handle);
  for (int waited = 0;; ++waited) {
    if (!ReadWouldWaitNow(system)) {
      return true;
    }
    if (milliseconds >= 0 && waited >= milliseconds) {
      return false;
    }
    if (wake == nullptr) {
      Sleep(1);
    } else if (wake->Wait(1)) {
      return false;
    }
    if (milliseconds < 0) {
      waited = 0; // no end: the count never runs over
    }
  }
}

std::string DescribeError(int errorNumber) {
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
  return CutCommandTail(text);
}

bool PathExists(const char* path) {
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool InputIsOutput(int input, int output) {
  const HANDLE in = SystemHandle(input);
  const HANDLE out = SystemHandle(output);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE ||
      GetFileType(in) != FILE_TYPE_DISK || GetFileType(out) != FILE_TYPE_DISK) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION inFile{};
  BY_HANDLE_FILE_INFORMATION outFile{};
  if (!GetFileInformationByHandle(in, &inFile) || !GetFileInformationByHandle(out, &outFile)) {
    return false;
  }
  if ((inFile.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      inFile.dwVolumeSerialNumber != outFile.dwVolumeSerialNumber ||
      inFile.nFileIndexHigh != outFile.nFileIndexHigh ||
      inFile.nFileIndexLow != outFile.nFileIndexLow) {
    return false;
  }
  const long long offset = _lseeki64(input, 0, SEEK_CUR);
  const long long size = static_cast<long long>(
      (static_cast<unsigned long long>(inFile.nFileSizeHigh) << 32u) | inFile.nFileSizeLow);
  return offset >= 0 && offset < size;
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

bool IsTerminal(int handle) { return _isatty(handle) != 0; }

OpenResult OpenReadHandle(const char* path) {
  const std::wstring wide = Widen(path);
  const int handle = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (handle >= 0) {
    return {handle, 0};
  }
  return {-1, errno};
}

OpenResult OpenWriteHandle(const char* path) {
  const std::wstring wide = Widen(path);
  const int handle =
      _wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
             _S_IREAD | _S_IWRITE);
  if (handle >= 0) {
    return {handle, 0};
  }
  return {-1, errno};
}

void CloseHandle(int handle) { _close(handle); }

void PrepareThreads() {
  // Threads get the executable's stack size; nothing to set.
}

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

} // namespace filter::platform
