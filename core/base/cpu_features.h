#pragma once

namespace tevra::base {

// What the processor (and, for the wide registers, the operating system) offers, asked once at the
// first call. Asked here rather than through the compiler's feature table: that table comes with a
// start-up routine that queries every feature in every run, `--version` included. Always false off
// x86-64.
struct CpuFeatures {
  bool avx2 = false;
  bool sha = false;  // the SHA-256 instructions
  bool sse41 = false;
};

const CpuFeatures& cpu_features();

}  // namespace tevra::base
