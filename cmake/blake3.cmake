# tessary_blake3: the official BLAKE3 C implementation, built from the
# sources Debian ships in librust-blake3-dev. On x86-64 the SSE2, SSE4.1,
# AVX2 and AVX-512 kernels come from their Unix assembly files and
# blake3_dispatch.c picks one at run time from CPUID; on AArch64 the NEON
# kernel is always used; elsewhere only the portable code is built.
file(GLOB TESSARY_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT TESSARY_BLAKE3_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET TESSARY_BLAKE3_DIRS 0 TESSARY_BLAKE3_DIR)
if(NOT TESSARY_BLAKE3_DIR OR NOT EXISTS ${TESSARY_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found under /usr/share/cargo/registry/blake3-*/c: "
                      "install librust-blake3-dev (scripts/install-deps.sh)")
endif()
message(STATUS "BLAKE3 C sources: ${TESSARY_BLAKE3_DIR}")

enable_language(C)
if(TESSARY_FUZZ AND NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TESSARY_FUZZ needs clang for C as well (CC=clang-19)")
endif()
set(blake3_srcs ${TESSARY_BLAKE3_DIR}/blake3.c ${TESSARY_BLAKE3_DIR}/blake3_dispatch.c
    ${TESSARY_BLAKE3_DIR}/blake3_portable.c)
set(blake3_defs "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND NOT WIN32)
  enable_language(ASM)
  foreach(kernel sse2 sse41 avx2 avx512)
    list(APPEND blake3_srcs ${TESSARY_BLAKE3_DIR}/blake3_${kernel}_x86-64_unix.S)
  endforeach()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND blake3_srcs ${TESSARY_BLAKE3_DIR}/blake3_neon.c)
else()
  set(blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()

add_library(tessary_blake3 STATIC ${blake3_srcs})
target_compile_definitions(tessary_blake3 PRIVATE ${blake3_defs})
target_include_directories(tessary_blake3 SYSTEM PUBLIC ${TESSARY_BLAKE3_DIR})
set_target_properties(tessary_blake3 PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
