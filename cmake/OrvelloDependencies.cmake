# Third-party dependencies, all from Debian 12 packages (scripts/setup installs
# them). Required ones fail the configure step with the package to install.

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Svg DBus LinguistTools)
qt_standard_project_setup()
# Qt code generation is switched on per target, only where Qt is used.
set(CMAKE_AUTOMOC OFF)
set(CMAKE_AUTOUIC OFF)
set(CMAKE_AUTORCC OFF)

find_package(OpenCV 4.6 REQUIRED COMPONENTS core imgproc dnn imgcodecs)

pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LIBYUV IMPORTED_TARGET libyuv)
if(NOT LIBYUV_FOUND)
    find_library(LIBYUV_LIBRARY yuv REQUIRED)
    add_library(PkgConfig::LIBYUV UNKNOWN IMPORTED)
    set_target_properties(PkgConfig::LIBYUV PROPERTIES IMPORTED_LOCATION "${LIBYUV_LIBRARY}")
endif()

# Face analysis inference (libxnnpack-dev); its header includes pthreadpool's
# (libpthreadpool-dev).
find_path(XNNPACK_INCLUDE_DIR xnnpack.h REQUIRED)
find_path(PTHREADPOOL_INCLUDE_DIR pthreadpool.h REQUIRED)
find_library(XNNPACK_LIBRARY XNNPACK REQUIRED)
add_library(XNNPACK::XNNPACK UNKNOWN IMPORTED)
set_target_properties(XNNPACK::XNNPACK PROPERTIES
    IMPORTED_LOCATION "${XNNPACK_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${XNNPACK_INCLUDE_DIR};${PTHREADPOOL_INCLUDE_DIR}")

pkg_check_modules(PIPEWIRE IMPORTED_TARGET libpipewire-0.3)
orvello_add_feature_info("PipeWire bridge" "${PIPEWIRE_FOUND}" "publishes the virtual camera as a PipeWire node")

if(ORVELLO_BUILD_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
if(ORVELLO_BUILD_BENCHMARKS)
    find_package(benchmark REQUIRED)
endif()
