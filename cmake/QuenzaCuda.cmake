# The GPU engine's CUDA back-end. QUENZA_CUDA = AUTO (build it when a CUDA
# compiler is found), ON (require it) or OFF. nvcc is looked for on the PATH, in
# CUDACXX, and at the toolkit's usual place /usr/local/cuda/bin/nvcc. The
# emulated device is always built. Sets QUENZA_HAVE_CUDA.

set(QUENZA_CUDA AUTO CACHE STRING "Build the CUDA back-end of the GPU engine: AUTO, ON or OFF")
set_property(CACHE QUENZA_CUDA PROPERTY STRINGS AUTO ON OFF)
option(QUENZA_GPU_EMULATED
  "Let the GPU probes find the emulated device and GPU runs use it (tests, demonstrations)" OFF)

set(QUENZA_HAVE_CUDA OFF)
if(NOT QUENZA_CUDA STREQUAL "OFF")
  # Named through CUDACXX rather than CMAKE_CUDA_COMPILER so that check_language
  # still tries it: an nvcc that cannot work with this host compiler then leaves
  # AUTO without the back-end instead of failing the configuration.
  if(NOT DEFINED CMAKE_CUDA_COMPILER AND NOT DEFINED ENV{CUDACXX}
     AND EXISTS /usr/local/cuda/bin/nvcc)
    set(ENV{CUDACXX} /usr/local/cuda/bin/nvcc)
  endif()
  include(CheckLanguage)
  check_language(CUDA)
  if(CMAKE_CUDA_COMPILER)
    # Turing, Ampere (data centre and desktop), Ada as machine code, and Hopper
    # as machine code plus PTX, which newer cards compile when they load it.
    # Sanitizer builds run no device code (the sanitizers see only host code), so
    # one architecture is enough there to compile and link the back-end.
    if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
      if(QUENZA_SANITIZE)
        set(CMAKE_CUDA_ARCHITECTURES 75-real)
      else()
        set(CMAKE_CUDA_ARCHITECTURES 75-real 80-real 86-real 89-real 90)
      endif()
    endif()
    if(NOT DEFINED CMAKE_CUDA_HOST_COMPILER)
      set(CMAKE_CUDA_HOST_COMPILER ${CMAKE_CXX_COMPILER})
    endif()
    enable_language(CUDA)
    set(CMAKE_CUDA_STANDARD 17)
    set(CMAKE_CUDA_STANDARD_REQUIRED ON)
    find_package(CUDAToolkit REQUIRED)
    set(QUENZA_HAVE_CUDA ON)
    message(STATUS "GPU engine: CUDA back-end with nvcc ${CMAKE_CUDA_COMPILER_VERSION}, "
                   "architectures ${CMAKE_CUDA_ARCHITECTURES}")
  elseif(QUENZA_CUDA STREQUAL "ON")
    message(FATAL_ERROR "QUENZA_CUDA=ON but no CUDA compiler was found "
                        "(set CMAKE_CUDA_COMPILER or CUDACXX)")
  else()
    message(STATUS "GPU engine: no CUDA compiler found, emulated device only")
  endif()
endif()
