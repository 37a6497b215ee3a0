# The GPU library is the prebuilt Dawn shared library from npm, installed by scripts/install-deps.sh into
# a project-local folder. It ships no header: ostrel-native/include/webgpu.h declares what we call.
set(WEBGPU_LIBRARY_DIR "${CMAKE_SOURCE_DIR}/third_party/webgpu/node_modules/${WEBGPU_NPM_PACKAGE}"
    CACHE PATH "Folder holding libwebgpu_wrapper.so")
set(_webgpu_lib "${WEBGPU_LIBRARY_DIR}/libwebgpu_wrapper.so")
if(NOT EXISTS "${_webgpu_lib}")
  message(FATAL_ERROR "The GPU library is missing (${_webgpu_lib}): run scripts/install-deps.sh, which installs "
                      "the npm package ${WEBGPU_NPM_PACKAGE}@${WEBGPU_NPM_VERSION}.")
endif()
add_library(webgpu SHARED IMPORTED GLOBAL)
set_target_properties(webgpu PROPERTIES IMPORTED_LOCATION "${_webgpu_lib}" IMPORTED_NO_SONAME TRUE)
# Executables find the library where npm put it, so they run straight from the build tree; installed, the
# program finds its own copy beside it (packaging/CMakeLists.txt), wherever the prefix was moved to.
set(CMAKE_BUILD_RPATH "${WEBGPU_LIBRARY_DIR}")
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib/virels")
