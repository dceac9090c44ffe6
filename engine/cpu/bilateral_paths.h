// Which of the bilateral filter's two equivalent code paths runs: the AVX2 one
// (chosen when the processor has AVX2) or the portable one. Both give the same
// words; the tests use this to check the portable path on machines with AVX2.
#pragma once

namespace quenza {

enum class BilateralPath { Automatic, Portable };

// Process-wide; takes effect for rows filtered from now on.
void setBilateralPath(BilateralPath path);

} // namespace quenza
