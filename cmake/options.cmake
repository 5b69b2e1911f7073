# cmake/options.cmake: compiler flags shared by every target, ccache, sanitizers.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# -g0 keeps the library small; -ffp-contract=off keeps float results exact across machines.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -g0")
set(CMAKE_C_FLAGS_RELEASE "-O2 -g0")
add_compile_options(-ffp-contract=off -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# g++ 12 pairs Asio's recycling allocation of a coroutine frame (aligned new) with the frame's
# sized operator delete once both are inlined into a coroutine, and warns: a false positive of
# that compiler (the frame operators match; the ASan build checks real mismatches at run time).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()

# VORKA_SANITIZE: ON (or address) for AddressSanitizer with UBSan, thread for ThreadSanitizer.
set(VORKA_SANITIZE OFF CACHE STRING "Sanitizers: OFF, ON/address (ASan + UBSan) or thread")
if(VORKA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(VORKA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The debug and sanitizer builds check at run time that Python reference counts change only
# under the interpreter lock (core/py/ref.hpp).
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR VORKA_SANITIZE)
  add_compile_definitions(VORKA_CHECK_GIL)
endif()
