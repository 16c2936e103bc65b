// Included first in every C++ unit when clang builds against a libstdc++ whose std::stable_sort
// (and inplace_merge, stable_partition) calls the library's own deprecated get_temporary_buffer:
// clang reports that call against the code that sorts. The library's temporary-buffer header is
// read here with only that warning silenced, and only inside it; a deprecated call in our own code
// still fails the build.
#pragma once
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
