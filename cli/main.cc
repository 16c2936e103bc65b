// The process entry. Until the full command line arrives it answers --version and -V.
#include <cstdio>
#include <cstring>

#include "core/base/version.h"

int main(int argc, char** argv) {
  tevra::base::set_product_version(tevra::base::kProductVersion);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      const auto v = tevra::base::product_version_string();
      std::printf("pavix %.*s\n", static_cast<int>(v.size()), v.data());
      return 0;
    }
  }
  std::fprintf(stderr, "pavix: nothing to run yet\n");
  return 1;
}
