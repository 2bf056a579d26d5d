// The main of every test program: runs a child entry point when the program
// was re-executed as a child process, else the tests.
#include <gtest/gtest.h>

#include "support/child_process.h"

int main(int argc, char** argv) {
  int exit_code = 0;
  if (nvtest::RunChildMainIfRequested(argc, argv, &exit_code)) return exit_code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
