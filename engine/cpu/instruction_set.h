// How the engine's kernels choose their instruction set. Each family of kernels
// (the spectral kernels, the bilateral filter's rows) is a table of functions
// compiled once per instruction set into a namespace named after that set
// (portable::, avx2::), each unit with that set's compiler flags and nothing
// else; the family's dispatcher returns the table of activeInstructionSet().
//
// Builds: `portable` always (the compiler maps its vector code onto the target's
// baseline: SSE2 on x86-64, Advanced SIMD on 64-bit ARM); `avx2` (AVX2 with FMA)
// only where the target is x86-64, where the build defines QUENZA_KERNELS_AVX2.
//
// Plain declarations only: the kernels' own units include this, and nothing
// inline here may be compiled with instructions another processor lacks.
#pragma once

namespace quenza {

enum class InstructionSet { Portable, Avx2 };

// Which build runs: the best the processor supports, or the portable one (for
// tests and benchmarks on processors that have a better one).
enum class KernelChoice { Best, Portable };

// Process-wide; takes effect for kernel calls started from now on.
void setKernelChoice(KernelChoice choice);

// The best set this build and this processor have in common (detected once).
InstructionSet bestInstructionSet();

// The set the kernels run with under the current choice.
InstructionSet activeInstructionSet();

const char* instructionSetName(InstructionSet set);

} // namespace quenza
