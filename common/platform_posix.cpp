// The platform layer on any POSIX system; Linux-only calls stand under a
// guard, with a portable fallback beside them.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform.h"

namespace filter::platform {

namespace {

// A descriptor that a parent left non-blocking answers EAGAIN when it is not
// ready; waiting for it keeps the one-request semantics of a blocking one.
bool WaitReady(int handle, short events) {
  pollfd entry{handle, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, -1);
    if (ready >= 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

bool IsNotReady(int errorNumber) { return errorNumber == EAGAIN || errorNumber == EWOULDBLOCK; }

} // namespace

void PrepareStandardStreams() {
#ifdef __linux__
  // 1 MiB, the largest size an ordinary user may set by default.
  constexpr int PipeSize = 1 << 20;
  for (const int handle : {StandardInput, StandardOutput}) {
    struct stat status {};
    if (::fstat(handle, &status) == 0 && S_ISFIFO(status.st_mode)) {
      ::fcntl(handle, F_SETPIPE_SZ, PipeSize);
    }
  }
#endif
}

SystemResult ReadHandle(int handle, void* buffer, std::size_t count) {
  for (;;) {
    const ssize_t got = ::read(handle, buffer, count);
    if (got >= 0) {
      return {static_cast<std::size_t>(got), 0};
    }
    const int errorNumber = errno;
    if (errorNumber == EINTR) {
      continue;
    }
    if (IsNotReady(errorNumber) && WaitReady(handle, POLLIN)) {
      continue;
    }
    return {0, errorNumber};
  }
}

SystemResult WriteHandle(int handle, const void* buffer, std::size_t count) {
  for (;;) {
    const ssize_t put = ::write(handle, buffer, count);
    if (put >= 0) {
      return {static_cast<std::size_t>(put), 0};
    }
    const int errorNumber = errno;
    if (errorNumber == EINTR) {
      continue;
    }
    if (IsNotReady(errorNumber) && WaitReady(handle, POLLOUT)) {
      continue;
    }
    return {0, errorNumber};
  }
}

bool WaitForInput(int handle, int milliseconds) {
  pollfd entry{handle, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, milliseconds);
    if (ready >= 0) {
      return ready > 0;
    }
    if (errno != EINTR) {
      return true;
    }
  }
}

std::string DescribeError(int errorNumber) {
  char text[256] = {};
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU variant may return a static string instead of filling `text`.
  return strerror_r(errorNumber, text, sizeof text);
#else
  if (strerror_r(errorNumber, text, sizeof text) != 0) {
    return "error " + std::to_string(errorNumber);
  }
  return text;
#endif
}

std::string ReadCommandTail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    tail.push_back(' ');
    tail.append(argv[i]);
  }
  return tail;
}

bool IsTerminal(int handle) { return ::isatty(handle) == 1; }

OpenResult OpenReadHandle(const char* path) {
  for (;;) {
    const int handle = ::open(path, O_RDONLY | O_CLOEXEC);
    if (handle >= 0) {
      return {handle, 0};
    }
    if (errno != EINTR) {
      return {-1, errno};
    }
  }
}

void CloseHandle(int handle) { ::close(handle); }

bool PathExists(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0;
}

bool InputIsOutput(int input, int output) {
  struct stat in {};
  struct stat out {};
  if (::fstat(input, &in) != 0 || ::fstat(output, &out) != 0) {
    return false;
  }
  if (!S_ISREG(in.st_mode) || in.st_dev != out.st_dev || in.st_ino != out.st_ino) {
    return false;
  }
  const off_t offset = ::lseek(input, 0, SEEK_CUR);
  return offset >= 0 && offset < in.st_size;
}

const char* ReadEnvironment(const char* name) { return std::getenv(name); }

void EraseEnvironment(const char* name) {
  if (char* value = std::getenv(name)) {
    // The block that /proc shows is the one getenv points into.
    volatile char* at = value;
    while (*at != '\0') {
      *at++ = '\0';
    }
  }
  ::unsetenv(name);
}

void ProtectProcessMemory() {
#ifdef __linux__
  // Also keeps ptrace and /proc/PID/mem of the user's other processes out.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
}

void PrepareThreads() {
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  constexpr std::size_t WorkerStackSize = std::size_t{256} * 1024;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) == 0) {
    if (::pthread_attr_setstacksize(&attributes, WorkerStackSize) == 0) {
      ::pthread_setattr_default_np(&attributes);
    }
    ::pthread_attr_destroy(&attributes);
  }
#endif
}

unsigned CountAvailableCores() {
#ifdef __linux__
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) {
      return static_cast<unsigned>(count);
    }
  }
#endif
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1u;
}

bool SignalsBrokenPipe() { return true; }

} // namespace filter::platform
