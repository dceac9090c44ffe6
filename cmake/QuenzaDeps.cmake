# Imported targets for the libraries Debian ships without a CMake package in the
# split -dev packages we install: OpenCV (core, imgproc, imgcodecs) and FFTW 3
# in single precision.

find_path(QUENZA_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(module core imgproc imgcodecs)
  find_library(QUENZA_OPENCV_${module}_LIBRARY opencv_${module} REQUIRED)
  if(NOT TARGET quenza::opencv_${module})
    add_library(quenza::opencv_${module} UNKNOWN IMPORTED)
    set_target_properties(quenza::opencv_${module} PROPERTIES
      IMPORTED_LOCATION "${QUENZA_OPENCV_${module}_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${QUENZA_OPENCV_INCLUDE_DIR}")
  endif()
endforeach()
if(NOT TARGET quenza::opencv)
  add_library(quenza::opencv INTERFACE IMPORTED)
  set_target_properties(quenza::opencv PROPERTIES INTERFACE_LINK_LIBRARIES
    "quenza::opencv_imgcodecs;quenza::opencv_imgproc;quenza::opencv_core")
endif()

find_path(QUENZA_FFTW_INCLUDE_DIR fftw3.h REQUIRED)
find_library(QUENZA_FFTWF_LIBRARY fftw3f REQUIRED)
if(NOT TARGET quenza::fftwf)
  add_library(quenza::fftwf UNKNOWN IMPORTED)
  set_target_properties(quenza::fftwf PROPERTIES
    IMPORTED_LOCATION "${QUENZA_FFTWF_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${QUENZA_FFTW_INCLUDE_DIR}")
endif()
