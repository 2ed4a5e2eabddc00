# Finds OpenCV's headers and the libraries of the requested components
# (find_package(OpenCV COMPONENTS core imgcodecs ...)). Debian's per-module
# packages (libopencv-core-dev and so on) ship these without OpenCV's own
# package configuration, which comes only with the all-module libopencv-dev.
# Defines OpenCV_FOUND, OpenCV_INCLUDE_DIRS, OpenCV_LIBS and one imported
# target OpenCV::<component> per component.
find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)

set(OpenCV_LIBS "")
set(_opencv_required OpenCV_INCLUDE_DIR)
foreach(component IN LISTS OpenCV_FIND_COMPONENTS)
  find_library(OpenCV_${component}_LIBRARY opencv_${component})
  list(APPEND _opencv_required OpenCV_${component}_LIBRARY)
  if(OpenCV_${component}_LIBRARY AND OpenCV_INCLUDE_DIR AND NOT TARGET OpenCV::${component})
    add_library(OpenCV::${component} UNKNOWN IMPORTED)
    set_target_properties(OpenCV::${component} PROPERTIES
      IMPORTED_LOCATION ${OpenCV_${component}_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${OpenCV_INCLUDE_DIR})
  endif()
  list(APPEND OpenCV_LIBS OpenCV::${component})
endforeach()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenCV REQUIRED_VARS ${_opencv_required})
set(OpenCV_INCLUDE_DIRS ${OpenCV_INCLUDE_DIR})
mark_as_advanced(OpenCV_INCLUDE_DIR)
unset(_opencv_required)
