#include "bytesub_streams.h"

int main(int argc, char** argv) {
  return filter::RunProgram(bytesub::MakeBytesubProgram(), argc, argv);
}
