# Imported targets for the libraries Debian ships without a CMake package in the
# split -dev packages we install: OpenCV (core, imgproc, imgcodecs), FFTW 3 in
# single precision, and the image codec libraries.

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
# What the engine and the programs link: OpenCV's core and imgproc only. Its
# imgcodecs pulls in some 120 libraries (GDAL among them), whose loading costs
# every run a seventh of a second before main; only the on-demand codec plugin
# (engine/common/codecs/opencv_plugin.cpp), the tests and the benchmarks link it,
# as quenza::opencv_imgcodecs.
if(NOT TARGET quenza::opencv)
  add_library(quenza::opencv INTERFACE IMPORTED)
  set_target_properties(quenza::opencv PROPERTIES INTERFACE_LINK_LIBRARIES
    "quenza::opencv_imgproc;quenza::opencv_core")
endif()

# The codec libraries the engine decodes and encodes the common formats with.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
find_path(QUENZA_WEBP_INCLUDE_DIR webp/decode.h REQUIRED)
find_library(QUENZA_WEBP_LIBRARY webp REQUIRED)
if(NOT TARGET quenza::webp)
  add_library(quenza::webp UNKNOWN IMPORTED)
  set_target_properties(quenza::webp PROPERTIES
    IMPORTED_LOCATION "${QUENZA_WEBP_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${QUENZA_WEBP_INCLUDE_DIR}")
endif()

find_path(QUENZA_FFTW_INCLUDE_DIR fftw3.h REQUIRED)
find_library(QUENZA_FFTWF_LIBRARY fftw3f REQUIRED)
if(NOT TARGET quenza::fftwf)
  add_library(quenza::fftwf UNKNOWN IMPORTED)
  set_target_properties(quenza::fftwf PROPERTIES
    IMPORTED_LOCATION "${QUENZA_FFTWF_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${QUENZA_FFTW_INCLUDE_DIR}")
endif()
