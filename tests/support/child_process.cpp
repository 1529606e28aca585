// The parts of the child-process helper that every platform shares.
#include "child_process.h"

#include <sstream>

namespace testing_support {

const std::string& BitshufPath() {
  static const std::string path = FILTER_BITSHUF_PATH;
  return path;
}

const std::string& BytesubPath() {
  static const std::string path = FILTER_BYTESUB_PATH;
  return path;
}

const std::string& ProgramPath(const std::string& program) {
  return program == "bitshuf" ? BitshufPath() : BytesubPath();
}

std::vector<std::string> SplitTail(const std::string& tail) {
  std::istringstream words(tail);
  std::vector<std::string> arguments;
  for (std::string word; words >> word;) {
    arguments.push_back(word);
  }
  return arguments;
}

} // namespace testing_support
