// Files, descriptors and pipes of a test's own: each is closed or removed
// again at its end, and none is inherited by a child unless it is handed
// one as StdinFd or StdoutFd.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "known_answers.h"

namespace testing_support {

// What a descriptor the test opens itself needs besides its mode: no child
// inherits it, and on Windows it carries bytes as they are.
#ifdef _WIN32
inline constexpr int PrivateFlags = _O_NOINHERIT | _O_BINARY;
using IoCount = unsigned; // the count that read and write take
#else
inline constexpr int PrivateFlags = O_CLOEXEC;
using IoCount = std::size_t;
#endif

// An open descriptor; one that failed to open fails the test.
class Descriptor {
public:
  explicit Descriptor(int fd);
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  const int Fd;
};

// A new folder in the system's folder for temporary files, removed with all
// it holds.
class TemporaryFolder {
public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // Writes `content` to `name` in the folder, making the folders between,
  // and returns the file's path.
  std::string Write(const std::string& name, const Bytes& content) const;

  const std::filesystem::path Path;
};

Bytes ReadFile(const std::string& path);

class Pipe {
public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int ReadEnd() const { return Ends[0]; }
  int WriteEnd() const { return Ends[1]; }
  // Each end may be closed early, once: a reader then meets the end.
  void CloseReadEnd();
  void CloseWriteEnd();

private:
  int Ends[2] = {-1, -1};
};

} // namespace testing_support
