// RunChild on Windows: CreateProcessW with pipes for the standard streams,
// one thread for each stream of the child.
#include "child_process.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

// Quotes an argument as the C runtime splits it again: only where it holds a
// blank, a tab or a quote (or is empty), so that plain arguments give the
// same command tail as on POSIX.
std::wstring QuoteArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

bool SameName(const std::wstring& entry, const std::string& name) {
  const std::wstring wideName = Widen(name);
  return entry.size() > wideName.size() && entry[wideName.size()] == L'=' &&
         CompareStringOrdinal(entry.data(), static_cast<int>(wideName.size()), wideName.data(),
                              static_cast<int>(wideName.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with the options' changes, as a block for
// CREATE_UNICODE_ENVIRONMENT.
std::wstring MakeEnvironmentBlock(const ChildOptions& options) {
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; options.InheritEnvironment && *entry != L'\0';
       entry += wcslen(entry) + 1) {
    const std::wstring text(entry);
    bool dropped = false;
    for (const std::string& unset : options.UnsetEnvironment) {
      dropped = dropped || SameName(text, unset);
    }
    for (const auto& [setName, value] : options.SetEnvironment) {
      dropped = dropped || SameName(text, setName);
    }
    if (!dropped) {
      block.append(text).push_back(L'\0');
    }
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : options.SetEnvironment) {
    block.append(Widen(name + "=" + value)).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

HANDLE Inheritable(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    throw std::runtime_error("DuplicateHandle: error " + std::to_string(GetLastError()));
  }
  return copy;
}

constexpr DWORD PipeSize = 65536;

// A pipe whose ends are not inherited.
void CreatePrivatePipe(HANDLE& read, HANDLE& write) {
  if (!CreatePipe(&read, &write, nullptr, PipeSize)) {
    throw std::runtime_error("CreatePipe: error " + std::to_string(GetLastError()));
  }
}

void FeedInput(HANDLE pipe, const ChildOptions& options) {
  std::mt19937 pieces(12345);
  std::size_t at = 0;
  while (at < options.Input.size()) {
    std::size_t piece = options.Input.size() - at;
    if (options.PieceMax > 0) {
      std::uniform_int_distribution<std::size_t> size(options.PieceMin, options.PieceMax);
      piece = std::min(piece, size(pieces));
    }
    const std::size_t end = at + piece;
    while (at < end) {
      DWORD put = 0;
      const auto count = static_cast<DWORD>(std::min<std::size_t>(end - at, 1u << 20));
      if (!WriteFile(pipe, options.Input.data() + at, count, &put, nullptr)) {
        CloseHandle(pipe); // the child stopped reading
        return;
      }
      at += put;
    }
    if (options.Pause.count() > 0) {
      std::this_thread::sleep_for(options.Pause);
    }
  }
  CloseHandle(pipe);
}

void Collect(HANDLE pipe, std::size_t limit, std::string* text, Bytes* bytes) {
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) {
      break;
    }
    if (text != nullptr) {
      text->append(buffer, got);
      continue;
    }
    bytes->insert(bytes->end(), buffer, buffer + got);
    if (limit > 0 && bytes->size() >= limit) {
      break; // the reader goes away
    }
  }
  CloseHandle(pipe);
}

// Inheritable handles exist only while one child is created: no other child
// started meanwhile may inherit them.
std::mutex CreationLock;

} // namespace

void MakePipe(int (&fds)[2]) {
  if (_pipe(fds, PipeSize, _O_BINARY | _O_NOINHERIT) != 0) {
    throw std::runtime_error("pipe");
  }
}

ChildResult RunChild(const std::string& path, const ChildOptions& options) {
  if (options.AddressSpaceLimit > 0) {
    throw std::logic_error("an address-space limit exists only on POSIX systems");
  }
  std::wstring fullPath(MAX_PATH, L'\0');
  const std::wstring widePath = Widen(path);
  const DWORD length = GetFullPathNameW(widePath.c_str(), MAX_PATH, fullPath.data(), nullptr);
  if (length == 0 || length >= MAX_PATH) {
    throw std::runtime_error("GetFullPathNameW");
  }
  fullPath.resize(length);

  std::wstring commandLine = L"\"" + fullPath + L"\"";
  if (options.RawTail) {
    commandLine += Widen(*options.RawTail);
  } else {
    for (const std::string& argument : options.Arguments) {
      commandLine += L" " + QuoteArgument(Widen(argument));
    }
  }
  std::wstring environment = MakeEnvironmentBlock(options);

  HANDLE inRead = nullptr;
  HANDLE inWrite = nullptr;
  HANDLE outRead = nullptr;
  HANDLE outWrite = nullptr;
  HANDLE errRead = nullptr;
  HANDLE errWrite = nullptr;
  if (options.StdinFd < 0 && !options.CloseStdin) {
    CreatePrivatePipe(inRead, inWrite);
  }
  if (options.StdoutFd < 0 && !options.CloseStdout) {
    CreatePrivatePipe(outRead, outWrite);
  }
  if (!options.CloseStderr) {
    CreatePrivatePipe(errRead, errWrite);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process{};
  const auto started = std::chrono::steady_clock::now();
  {
    const std::lock_guard<std::mutex> creating(CreationLock);
    const HANDLE childIn =
        options.CloseStdin
            ? INVALID_HANDLE_VALUE
            : Inheritable(options.StdinFd >= 0
                              ? reinterpret_cast<HANDLE>(_get_osfhandle(options.StdinFd))
                              : inRead);
    const HANDLE childOut =
        options.CloseStdout
            ? INVALID_HANDLE_VALUE
            : Inheritable(options.StdoutFd >= 0
                              ? reinterpret_cast<HANDLE>(_get_osfhandle(options.StdoutFd))
                              : outWrite);
    const HANDLE childErr = options.CloseStderr ? INVALID_HANDLE_VALUE : Inheritable(errWrite);
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = childErr;
    // Under wine, with many processes starting at once, a creation now and
    // then fails with ERROR_INTERNAL_ERROR and goes through when made again.
    BOOL created = FALSE;
    for (int attempt = 0; attempt < 5 && !created; ++attempt) {
      if (attempt > 0) {
        if (GetLastError() != ERROR_INTERNAL_ERROR) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      created = CreateProcessW(fullPath.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup,
                               &process);
    }
    for (const HANDLE childEnd : {childIn, childOut, childErr}) {
      if (childEnd != INVALID_HANDLE_VALUE) {
        CloseHandle(childEnd);
      }
    }
    if (!created) {
      throw std::runtime_error("CreateProcessW: error " + std::to_string(GetLastError()));
    }
  }
  CloseHandle(process.hThread);
  // The child's ends now belong to the child alone: its exit ends the pipes.
  for (HANDLE* childEnd : {&inRead, &outWrite, &errWrite}) {
    if (*childEnd != nullptr) {
      CloseHandle(*childEnd);
    }
  }

  ChildResult result;
  std::thread feeder;
  if (inWrite != nullptr) {
    feeder = std::thread(FeedInput, inWrite, std::cref(options));
  }
  std::thread output;
  if (outRead != nullptr) {
    output = std::thread(Collect, outRead, options.ReadLimit, nullptr, &result.Out);
  }
  if (errRead != nullptr) {
    Collect(errRead, 0, &result.Err, nullptr);
  }
  if (output.joinable()) {
    output.join();
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  if (feeder.joinable()) {
    feeder.join();
  }
  result.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  result.ExitStatus = static_cast<int>(status);
  PROCESS_MEMORY_COUNTERS memory{};
  if (GetProcessMemoryInfo(process.hProcess, &memory, sizeof memory)) {
    result.PeakMemoryKiB = static_cast<long>(memory.PeakWorkingSetSize / 1024);
  }
  CloseHandle(process.hProcess);
  return result;
}

} // namespace testing_support
