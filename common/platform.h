// The system calls the frame stands on. Everything that touches the
// operating system lives behind these few functions, so another platform's
// layer can stand beside this one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace filter::platform {

// Descriptors of the standard streams; the frame never opens, moves or
// closes them.
inline constexpr int StandardInput = 0;
inline constexpr int StandardOutput = 1;

struct SystemResult {
  std::size_t Count = 0; // bytes transferred
  int ErrorNumber = 0;   // 0 on success, else the system's error number
};

// One read request; an interrupted request (EINTR) is made again.
SystemResult ReadHandle(int handle, void* buffer, std::size_t count);

// One write request; an interrupted request (EINTR) is made again.
SystemResult WriteHandle(int handle, const void* buffer, std::size_t count);

// Writes one line to standard error, in a single request where it can.
void WriteDiagnostic(std::string_view line);

// The system's text for an error number, e.g. "No space left on device".
std::string DescribeError(int errorNumber);

// The command tail: each argument after the program name, preceded by one
// blank.
std::string JoinArguments(int argc, const char* const* argv);

// The value of an environment variable, or nullptr when it is not set.
const char* ReadEnvironment(const char* name);

// The processors this process may run on (at least 1).
unsigned CountAvailableCores();

[[noreturn]] void EndProcess(int status);

} // namespace filter::platform
