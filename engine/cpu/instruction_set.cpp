// Detects the processor's instruction sets once. Built without extra
// instruction-set flags: it runs before anything is known about the processor.
#include "engine/cpu/instruction_set.h"

#include <atomic>

namespace quenza {

namespace {

std::atomic<KernelChoice> g_choice{KernelChoice::Best};

InstructionSet detect()
{
#if defined(QUENZA_KERNELS_AVX2) && (defined(__x86_64__) || defined(__i386__))
    // Both answers include the operating system's support for the wide
    // registers' state.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return InstructionSet::Avx2;
#endif
    return InstructionSet::Portable;
}

} // namespace

void setKernelChoice(KernelChoice choice) { g_choice.store(choice, std::memory_order_relaxed); }

InstructionSet bestInstructionSet()
{
    static const InstructionSet best = detect();
    return best;
}

InstructionSet activeInstructionSet()
{
    if (g_choice.load(std::memory_order_relaxed) == KernelChoice::Portable)
        return InstructionSet::Portable;
    return bestInstructionSet();
}

const char* instructionSetName(InstructionSet set)
{
    switch (set) {
    case InstructionSet::Avx2:
        return "AVX2 + FMA";
    case InstructionSet::Portable:
        break;
    }
    return "portable";
}

} // namespace quenza
