# The libraries of the Windows cross build, under the target names the Linux build gets from
# find_package, so that the rest of the build does not care which platform it builds for.
#
# VESK_WINDOWS_DEPS is the prefix scripts/bootstrap-windows prints: curl (Schannel), RE2,
# yaml-cpp and utf8proc built from Debian's source packages. Boost (Asio, Beast), nlohmann-json,
# fmt and spdlog are header-only from the Debian -dev packages; GoogleTest and GoogleMock are
# built here from the sources of Debian's googletest package.
if(NOT VESK_WINDOWS_DEPS OR NOT EXISTS "${VESK_WINDOWS_DEPS}/include/curl/curl.h")
  message(FATAL_ERROR "VESK_WINDOWS_DEPS must name the prefix that scripts/bootstrap-windows "
                      "prints (got '${VESK_WINDOWS_DEPS}')")
endif()

# Windows 10 and later: AF_UNIX sockets, GetFinalPathNameByHandleW, BCryptGenRandom.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

# GCC 12's libstdc++ for mingw-w64 trips its own -Wrestrict inside std::string's concatenation
# (a known false positive of that release, not seen with the Linux library's build).
add_compile_options(-Wno-restrict)

find_package(Threads REQUIRED)

# The host's header-only libraries, each folder alone: adding /usr/include itself would put the
# host's C library headers in front of the Windows ones.
set(host_headers "${PROJECT_BINARY_DIR}/host-headers")
foreach(dir boost nlohmann fmt spdlog eigen3/Eigen)
  get_filename_component(name "${dir}" NAME)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/bootstrap")
  endif()
  if(NOT EXISTS "${host_headers}/${name}")
    file(MAKE_DIRECTORY "${host_headers}")
    file(CREATE_LINK "/usr/include/${dir}" "${host_headers}/${name}" SYMBOLIC)
  endif()
endforeach()

function(vesk_header_library name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${host_headers}")
endfunction()

vesk_header_library(nlohmann_json::nlohmann_json)
vesk_header_library(fmt::fmt)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
vesk_header_library(spdlog::spdlog)
set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_LINK_LIBRARIES fmt::fmt)
vesk_header_library(Eigen3::Eigen)
vesk_header_library(Boost::headers)
# Asio's sockets.
set_target_properties(Boost::headers PROPERTIES INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
# Boost.URL's compiled part, from its one-file source form (the Linux build links Debian's
# library).
if(NOT EXISTS "${PROJECT_BINARY_DIR}/boost_url.cc")
  file(WRITE "${PROJECT_BINARY_DIR}/boost_url.cc" "#include <boost/url/src.hpp>\n")
endif()
add_library(vesk_boost_url STATIC "${PROJECT_BINARY_DIR}/boost_url.cc")
target_link_libraries(vesk_boost_url PUBLIC Boost::headers)
add_library(Boost::url ALIAS vesk_boost_url)

set(CMAKE_PREFIX_PATH "${VESK_WINDOWS_DEPS}")
find_package(CURL CONFIG REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
find_package(re2 CONFIG REQUIRED)

# The names the pkg-config lookups give on Linux.
add_library(PkgConfig::RE2 INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES re2::re2)
find_library(VESK_UTF8PROC_LIB NAMES utf8proc_static utf8proc PATHS "${VESK_WINDOWS_DEPS}/lib"
             NO_DEFAULT_PATH REQUIRED)
add_library(PkgConfig::UTF8PROC STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::UTF8PROC PROPERTIES
  IMPORTED_LOCATION "${VESK_UTF8PROC_LIB}"
  INTERFACE_INCLUDE_DIRECTORIES "${VESK_WINDOWS_DEPS}/include"
  # The static library: no dllimport.
  INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

if(VESK_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  # googletest defines GTest::gtest, GTest::gmock and GTest::gmock_main itself.
endif()
