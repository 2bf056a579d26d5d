// A program that needs a library of the build by its build name: it starts
// only when the loader finds that library beside it.
#include <cstdio>

extern "C" int InstallerTestValue();

int main() {
  printf("started, library answered %d\n", InstallerTestValue());
  return 0;
}
