#include "bitshuf_streams.h"

int main(int argc, char** argv) {
  return frame::RunProgram(bitshuf::MakeBitshufProgram(), argc, argv);
}
