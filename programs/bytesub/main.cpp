#include "bytesub_streams.h"

int main(int argc, char** argv) {
  return frame::RunProgram(bytesub::MakeBytesubProgram(), argc, argv);
}
