# Shared compile settings: warnings, sanitizers, ccache.
find_program(KV_CCACHE ccache)
if(KV_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KV_CCACHE})
endif()

# The warning set of every own target. With KV_WERROR (on in scripts/test) a new warning
# fails the build.
add_library(kv_warnings INTERFACE)
target_compile_options(kv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
if(KV_WERROR)
  target_compile_options(kv_warnings INTERFACE -Werror)
endif()

# The precompiled header of the libraries: nlohmann's JSON (every module's records) and the
# standard headers that most files reach through the model's headers. Each library builds it
# once; the overlay libraries share one (overlay/CMakeLists.txt).
set(KV_PCH_HEADERS <nlohmann/json.hpp> <algorithm> <atomic> <chrono> <condition_variable>
    <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view>
    <thread> <vector>)

# The fixed cost of a file (loading the precompiled header, instantiating nlohmann's templates,
# emitting them) is most of its compile time, so the files of a target are compiled in batches
# of KV_UNITY_BATCH, one batch a compiler run. File-local names (anonymous namespaces, statics)
# must therefore be unique within a target. -DKV_UNITY=OFF compiles one file a run, for a
# quicker rebuild of one changed file.
set(KV_UNITY_BATCH 8 CACHE STRING "Files per compiler run in a unity build (KV_UNITY)")
if(KV_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KV_UNITY_BATCH})
  # GCC takes the files of a batch for headers of the generated file and warns about a class
  # with a member of a file-local type, a fault in a header but none in a .cc file.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(kv_warnings INTERFACE -Wno-subobject-linkage)
  endif()
endif()

# Sanitizers apply to the whole tree. They do not mix: a build has at most one of them.
set(KV_SANITIZER_OPTIONS KV_SANITIZE KV_TSAN)
set(KV_SANITIZERS_ON "")
foreach(opt ${KV_SANITIZER_OPTIONS})
  if(${opt})
    list(APPEND KV_SANITIZERS_ON ${opt})
  endif()
endforeach()
list(LENGTH KV_SANITIZERS_ON KV_SANITIZERS_COUNT)
if(KV_SANITIZERS_COUNT GREATER 1)
  string(REPLACE ";" ", " KV_SANITIZERS_ON "${KV_SANITIZERS_ON}")
  message(FATAL_ERROR "${KV_SANITIZERS_ON} cannot be combined: use one sanitizer option per "
                      "build folder")
endif()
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

# lld links the large test and tool programs several times faster than the default linker.
find_program(KV_LLD ld.lld)
if(KV_LLD)
  add_link_options(-fuse-ld=lld)
endif()
