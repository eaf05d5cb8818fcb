# Shared compile settings: warnings, sanitizers, ccache.
find_program(KV_CCACHE ccache)
if(KV_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KV_CCACHE})
endif()

add_library(kv_warnings INTERFACE)
target_compile_options(kv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)

if(KV_SANITIZE)
  # Undefined behaviour ends the program, so a test or a fuzz run cannot pass over it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()
if(KV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KV_FUZZ needs Clang (libFuzzer): configure with CXX=clang++")
  endif()
  # Coverage for libFuzzer in every own library; only the fuzz programs link its main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(KV_TSAN)
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()

# Every own target finds headers from the repository root: #include "base/clock.h".
include_directories(${PROJECT_SOURCE_DIR})
