# Warnings in our own code (third-party code is built without them); with
# ZARNDB_WERROR they are errors, as in the test, fuzz and CI builds.
function(zarndb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ZARNDB_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # The lock annotations (core/thread_annotations.h) are checked by clang only.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  # g++ 12 reports false -Wrestrict positives inside std::string at -O3.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-restrict)
    # g++ 12 pairs Asio's coroutine-frame operator new/delete wrongly once inlined.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    if(ZARNDB_SANITIZE)
      # Sanitizer instrumentation makes g++ 12 see uninitialised reads inside Boost headers.
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()

# zarndb_library(NAME folder SOURCES ... DEPS ...): one static library per folder,
# target zarndb_<folder>, headers included as "zarndb-lib/..." paths relative to the repo.
function(zarndb_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zarndb_${name} STATIC ${ARG_SOURCES})
  target_include_directories(zarndb_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(zarndb_${name} PUBLIC ${ARG_DEPS})
  zarndb_warnings(zarndb_${name})
  # Every library is instrumented in the fuzz build: coverage guides the
  # fuzzers through whatever a target reaches, and reads outside an input are
  # caught wherever they happen.
  if(ZARNDB_BUILD_FUZZ)
    target_compile_options(zarndb_${name} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZARNDB_LIBRARIES zarndb_${name})
endfunction()
