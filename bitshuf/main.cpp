#include "bitshuf_streams.h"
#include "platform.h"

int main(int argc, char** argv) {
  filter::platform::EndProcess(filter::RunProgram(bitshuf::MakeBitshufProgram(), argc, argv));
}
