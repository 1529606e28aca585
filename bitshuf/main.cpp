#include "bitshuf_streams.h"

int main(int argc, char** argv) {
  return filter::RunProgram(bitshuf::MakeBitshufProgram(), argc, argv);
}
