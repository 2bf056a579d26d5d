// A library a test program links against by its build name, for the
// installer's tests of the links it makes for installed libraries.
extern "C" __attribute__((visibility("default"))) int InstallerTestValue() { return 42; }
