// RunChild on POSIX: fork and execve, pipes watched with poll.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

void FeedInput(int fd, const ChildOptions& options) {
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
      const ssize_t put = ::write(fd, options.Input.data() + at, end - at);
      if (put < 0) {
        if (errno == EINTR) {
          continue;
        }
        ::close(fd); // the child stopped reading
        return;
      }
      at += static_cast<std::size_t>(put);
    }
    if (options.Pause.count() > 0) {
      std::this_thread::sleep_for(options.Pause);
    }
  }
  ::close(fd);
}

} // namespace

void MakePipe(int (&fds)[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
}

ChildResult RunChild(const std::string& path, const ChildOptions& options) {
  if (options.RawTail) {
    throw std::logic_error("a raw command line exists only on Windows");
  }
  // The feeding thread must see EPIPE, not die, when the child stops early.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> argumentText{path};
  argumentText.insert(argumentText.end(), options.Arguments.begin(), options.Arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argumentText) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);

  std::vector<std::string> environmentText;
  for (char** entry = environ; options.InheritEnvironment && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    bool dropped = false;
    for (const std::string& unset : options.UnsetEnvironment) {
      dropped = dropped || name == unset;
    }
    for (const auto& [setName, value] : options.SetEnvironment) {
      dropped = dropped || name == setName;
    }
    if (!dropped) {
      environmentText.push_back(text);
    }
  }
  for (const auto& [name, value] : options.SetEnvironment) {
    environmentText.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& entry : environmentText) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (options.StdinFd < 0 && !options.CloseStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  if (options.StdoutFd < 0 && !options.CloseStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  if (options.StderrFd < 0 && !options.CloseStderr && ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }

  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork");
  }
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    if (options.CloseStdin) {
      ::close(0);
    } else {
      ::dup2(options.StdinFd >= 0 ? options.StdinFd : inPipe[0], 0);
    }
    if (options.CloseStdout) {
      ::close(1);
    } else {
      ::dup2(options.StdoutFd >= 0 ? options.StdoutFd : outPipe[1], 1);
    }
    if (options.CloseStderr) {
      ::close(2);
    } else {
      ::dup2(options.StderrFd >= 0 ? options.StderrFd : errPipe[1], 2);
    }
    if (options.AddressSpaceLimit > 0) {
      const rlimit limit{options.AddressSpaceLimit, options.AddressSpaceLimit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) {
        ::_exit(126);
      }
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }

  std::thread feeder;
  if (inPipe[0] >= 0) {
    ::close(inPipe[0]);
    feeder = std::thread(FeedInput, inPipe[1], std::cref(options));
  }
  if (outPipe[1] >= 0) {
    ::close(outPipe[1]);
  }
  if (errPipe[1] >= 0) {
    ::close(errPipe[1]);
  }

  ChildResult result;
  std::vector<pollfd> watched;
  if (outPipe[0] >= 0) {
    watched.push_back({outPipe[0], POLLIN, 0});
  }
  if (errPipe[0] >= 0) {
    watched.push_back({errPipe[0], POLLIN, 0});
  }
  std::uint8_t buffer[65536];
  while (!watched.empty()) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (std::size_t i = 0; i < watched.size();) {
      if (watched[i].revents == 0) {
        ++i;
        continue;
      }
      const ssize_t got = ::read(watched[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        ::close(watched[i].fd);
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (watched[i].fd == errPipe[0]) {
        result.Err.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got));
      } else {
        result.Out.insert(result.Out.end(), buffer, buffer + got);
        if (options.ReadLimit > 0 && result.Out.size() >= options.ReadLimit) {
          ::close(watched[i].fd); // the reader goes away
          watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
      }
      ++i;
    }
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.PeakMemoryKiB = usage.ru_maxrss;
  if (feeder.joinable()) {
    feeder.join();
  }
  result.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (WIFEXITED(status)) {
    result.ExitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
  }
  return result;
}

} // namespace testing_support
