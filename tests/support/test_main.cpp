// The tests' main: the kernels as the programs choose them (the portable
// ones when FILTER_PORTABLE_KERNELS asks), then every test.
#include <gtest/gtest.h>

#include "frame/program_driver.h"

int main(int argc, char** argv) {
  frame::ChooseKernels();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
