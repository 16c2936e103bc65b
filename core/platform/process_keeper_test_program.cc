// A keeper and nothing else, for the tests of contained children: the tests' own binaries cannot
// start themselves as one, as the pavix executable does.
#include "core/platform/process_keeper.h"

int main(int argc, char** argv) { return tevra::platform::process_keeper_main(argc, argv); }
