// The bodies of the spectral kernels, included by one translation unit per
// instruction set with QUENZA_KERNEL_NAMESPACE naming its build. Each includer
// compiles its own copy of the parts below; everything in them is internal to
// that unit except the one table exported here, and nothing from the standard
// library is instantiated, so no shared inline function is ever compiled with
// instructions the processor may lack.
//
// The parts, by concern:
//   spectral_kernels_lanes.h         the vector of eight lanes and its operations
//   spectral_kernels_fft.h           the transform passes (radix 8, 4, 2, any)
//   spectral_kernels_rows_columns.h  row transforms to and from half spectra,
//                                    the column transforms and the quadratic step
//   spectral_kernels_pixels.h        the threshold step's rows, with their divergence
#include "engine/cpu/spectral_kernels_lanes.h"
#include "engine/cpu/spectral_kernels_fft.h"
#include "engine/cpu/spectral_kernels_rows_columns.h"
#include "engine/cpu/spectral_kernels_pixels.h"

namespace quenza::QUENZA_KERNEL_NAMESPACE {

extern const SpectralKernels kSpectralKernels;
const SpectralKernels kSpectralKernels = {forwardRows,   backwardRows,  columnFactors,
                                          solveColumns,  transform,     thresholdRow3,
                                          thresholdRow1, thresholdRowGrey};

} // namespace quenza::QUENZA_KERNEL_NAMESPACE
