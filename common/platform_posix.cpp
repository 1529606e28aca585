#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform.h"

namespace filter::platform {

SystemResult ReadHandle(int handle, void* buffer, std::size_t count) {
  for (;;) {
    const ssize_t got = ::read(handle, buffer, count);
    if (got >= 0) {
      return {static_cast<std::size_t>(got), 0};
    }
    if (errno != EINTR) {
      return {0, errno};
    }
  }
}

SystemResult WriteHandle(int handle, const void* buffer, std::size_t count) {
  for (;;) {
    const ssize_t put = ::write(handle, buffer, count);
    if (put >= 0) {
      return {static_cast<std::size_t>(put), 0};
    }
    if (errno != EINTR) {
      return {0, errno};
    }
  }
}

void WriteDiagnostic(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  const char* next = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const SystemResult put = WriteHandle(STDERR_FILENO, next, left);
    if (put.ErrorNumber != 0 || put.Count == 0) {
      return; // nowhere left to complain to
    }
    next += put.Count;
    left -= put.Count;
  }
}

std::string DescribeError(int errorNumber) {
  char text[256] = {};
  // The GNU variant may return a static string instead of filling `text`.
  const char* description = strerror_r(errorNumber, text, sizeof text);
  return description;
}

std::string JoinArguments(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    tail.push_back(' ');
    tail.append(argv[i]);
  }
  return tail;
}

const char* ReadEnvironment(const char* name) { return std::getenv(name); }

unsigned CountAvailableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) {
      return static_cast<unsigned>(count);
    }
  }
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1u;
}

void EndProcess(int status) { std::exit(status); }

} // namespace filter::platform
