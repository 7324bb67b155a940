# Compiler settings of the fuzz build (the fuzz preset, clang): every library is instrumented for
# libFuzzer's coverage and checked by the address and undefined-behaviour sanitizers; only the
# targets in fuzz/ link libFuzzer itself (-fsanitize=fuzzer), which brings their main().
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz build needs clang (libFuzzer); use the fuzz preset")
endif()

# libstdc++ 12 offers <expected> only to a compiler that says __cpp_concepts >= 202002, which
# clang says from version 19 on; clang 16 already has what <expected> needs of it (conditionally
# trivial special members), so tell libstdc++ so. Clang 14 lacks them and cannot build us.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "the fuzz build needs clang 16 or later for std::expected")
elseif(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
