#include "test_files.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

#include "child_process.h"

namespace testing_support {

namespace {

std::filesystem::path MakeFolder() {
  const std::filesystem::path parent = std::filesystem::temp_directory_path();
#ifdef _WIN32
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path folder = parent / ("filter-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(folder)) {
      return folder;
    }
  }
  throw std::runtime_error("no new folder in " + parent.string());
#else
  // Readable by its owner alone, as mkdtemp makes it.
  std::string pattern = (parent / "filter-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp in " + parent.string());
  }
  return pattern;
#endif
}

void CloseEnd(int& end) {
  if (end >= 0) {
    ::close(end);
    end = -1;
  }
}

} // namespace

Descriptor::Descriptor(int fd) : Fd(fd) { EXPECT_GE(fd, 0) << std::strerror(errno); }

Descriptor::~Descriptor() {
  if (Fd >= 0) {
    ::close(Fd);
  }
}

TemporaryFolder::TemporaryFolder() : Path(MakeFolder()) {}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(Path, ignored);
}

std::string TemporaryFolder::Write(const std::string& name, const Bytes& content) const {
  const std::filesystem::path file = Path / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
  EXPECT_TRUE(out.flush()) << file;
  return file.string();
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Pipe::Pipe() { MakePipe(Ends); }

Pipe::~Pipe() {
  CloseReadEnd();
  CloseWriteEnd();
}

void Pipe::CloseReadEnd() { CloseEnd(Ends[0]); }

void Pipe::CloseWriteEnd() { CloseEnd(Ends[1]); }

} // namespace testing_support
