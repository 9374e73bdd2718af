# Warnings, sanitizers and the helpers that turn a folder into a library, its tests and its
# benchmarks. Source lists are globbed so a new file needs no CMake change.

add_library(vesk_warnings INTERFACE)
target_compile_options(vesk_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused
  -Woverloaded-virtual -Wpedantic -Wconversion -Wsign-conversion -Wnull-dereference
  -Wdouble-promotion -Wformat=2
  # Records are built with designated initializers that name only the fields they need.
  -Wno-missing-field-initializers)
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" STREQUAL "false")
  target_compile_options(vesk_warnings INTERFACE -Werror)
endif()

if(VESK_TSAN AND (VESK_SANITIZE OR VESK_FUZZ))
  message(FATAL_ERROR "VESK_TSAN cannot be combined with VESK_SANITIZE or VESK_FUZZ: "
                      "ThreadSanitizer and AddressSanitizer exclude each other")
endif()
# Seconds one test program may run; ThreadSanitizer makes the heavier ones several times slower.
set(VESK_TEST_TIMEOUT 300)
if(VESK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(VESK_TEST_TIMEOUT 1500)
endif()
if(VESK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VESK_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# vesk_platform_files(<list variable>)
# Keeps the files of this platform: on Windows "*_win.cc" and "*_win_test.cc" and never
# "*_posix.cc", "*_linux.cc" or their tests; elsewhere the other way round.
function(vesk_platform_files var)
  set(kept)
  foreach(file ${${var}})
    get_filename_component(stem "${file}" NAME_WE)
    string(REGEX REPLACE "_test$" "" stem "${stem}")
    if(WIN32 AND stem MATCHES "_(posix|linux)$")
      continue()
    endif()
    if(NOT WIN32 AND stem MATCHES "_win$")
      continue()
    endif()
    list(APPEND kept "${file}")
  endforeach()
  set(${var} "${kept}" PARENT_SCOPE)
endfunction()

# vesk_library(<name> DIR <folder under src> [PUBLIC deps...] [PRIVATE deps...])
# One static library from every .cc file in the folder; nothing while the folder has none, so
# an area can be declared before it is written.
function(vesk_library name)
  cmake_parse_arguments(ARG "" "DIR" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${ARG_DIR}/*.cc")
  vesk_platform_files(sources)
  if(NOT sources)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY VESK_LIBRARIES ${name})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE vesk_warnings ${ARG_PRIVATE})
endfunction()

# vesk_tests(<folder under tests> LIBS <libs...>)
# One GoogleTest program per *_test.cc file, named <folder with _>_<file stem>, each a ctest.
# Skipped while one of the libraries does not exist yet.
function(vesk_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  foreach(lib ${ARG_LIBS})
    if(NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${dir}/*_test.cc")
  vesk_platform_files(tests)
  string(REPLACE "/" "_" prefix "${dir}")
  foreach(file ${tests})
    get_filename_component(stem "${file}" NAME_WE)
    set(target "${prefix}_${stem}")
    if(WIN32 AND "${dir}/${stem}.cc" IN_LIST VESK_WINDOWS_UNPORTED_TESTS)
      # Listed in tests/CMakeLists.txt; scripts/windows-test reports it as not built.
      file(APPEND "${PROJECT_BINARY_DIR}/tests/not-built.txt" "${target}\n")
      continue()
    endif()
    add_executable(${target} "${file}")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} vesk_testing vesk_warnings
                          GTest::gmock_main)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT ${VESK_TEST_TIMEOUT}
      ENVIRONMENT "VESK_BUILD_DIR=${PROJECT_BINARY_DIR};VESK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()

# vesk_benchmarks(): one Google Benchmark program per bench/*_bench.cc, linked with every
# library of the project.
function(vesk_benchmarks)
  get_property(libs GLOBAL PROPERTY VESK_LIBRARIES)
  file(GLOB benches CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/bench/*_bench.cc")
  foreach(file ${benches})
    get_filename_component(stem "${file}" NAME_WE)
    add_executable(${stem} "${file}")
    target_link_libraries(${stem} PRIVATE ${libs} vesk_testing_headers vesk_warnings
                          benchmark::benchmark_main)
  endforeach()
endfunction()
