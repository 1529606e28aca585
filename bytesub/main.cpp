#include "bytesub_streams.h"
#include "platform.h"

int main(int argc, char** argv) {
  filter::platform::EndProcess(filter::RunProgram(bytesub::MakeBytesubProgram(), argc, argv));
}
