#include "rescue_program.h"

int main(int argc, char** argv) { return rescue::RunRescue(argc, argv); }
