# The outside libraries the library calls, derived from the headers its
# sources include. The link lines of both library kinds, tessera.pc and the
# CMake package all name exactly this set, so a module that starts using
# zlib, libbz2, liblzma, libxml2, libcrypto or libzstd needs no edit
# anywhere else.
# The shared library is linked with --no-undefined and --as-needed, and the
# install test compares its NEEDED entries with this set, so a library used
# without its header, or a header left behind, shows up at once.
#
# One row per library, fields separated by "|": the header as a regular
# expression matched right after "#include <", the imported target, the
# find_package arguments a consumer of the static library repeats, the
# pkg-config module ("-" when Debian ships none) and the linker flag.
set(tessera_dependency_rows
    "zlib\\.h|ZLIB::ZLIB|ZLIB|zlib|-lz"
    "bzlib\\.h|BZip2::BZip2|BZip2|-|-lbz2"
    "lzma\\.h|LibLZMA::LibLZMA|LibLZMA|liblzma|-llzma"
    "openssl/|OpenSSL::Crypto|OpenSSL COMPONENTS Crypto|libcrypto|-lcrypto"
    "zstd\\.h|zstd::libzstd_shared|zstd CONFIG|libzstd|-lzstd")

# libxml2 has no row: the xar reader, its one user, loads it at run time
# (tessera/core/archive_shared_library.h), so it is needed to build (its
# headers, and the soname written into tessera_build_config.h) and to read
# xar archives, but it is no link dependency.
#
# Results:
#   TESSERA_LINK_DEPENDENCIES   imported targets both library kinds link
#   TESSERA_FIND_DEPENDENCIES   find_dependency() lines for tesseraConfig.cmake
#   TESSERA_PC_REQUIRES_PRIVATE pkg-config modules, comma-separated
#   TESSERA_PC_LIBS_PRIVATE     linker flags of the libraries without a module
#   TESSERA_DEPENDENCY_LIBS     the bare library names (z;bz2;...), for tests
#   TESSERA_STATIC_DEPENDENCIES the same libraries as static archives where
#                               the system has them (the shared one where
#                               not), for the programs
#
# Reconfigure after a module starts including a new library's header; until
# then the shared library's link reports the library's symbols as undefined.
file(GLOB_RECURSE tessera_library_sources CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tessera/*.cpp ${CMAKE_SOURCE_DIR}/tessera/*.h)
set(tessera_system_includes "")
foreach(src ${tessera_library_sources})
  file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  list(APPEND tessera_system_includes ${lines})
endforeach()

set(TESSERA_LINK_DEPENDENCIES "")
set(TESSERA_FIND_DEPENDENCIES "")
set(TESSERA_PC_REQUIRES_PRIVATE "")
set(TESSERA_PC_LIBS_PRIVATE "")
set(TESSERA_DEPENDENCY_LIBS "")
set(TESSERA_STATIC_DEPENDENCIES "")
foreach(row ${tessera_dependency_rows})
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 header)
  list(GET fields 1 target)
  list(GET fields 2 find_args)
  list(GET fields 3 pc_module)
  list(GET fields 4 link_flag)
  if(NOT tessera_system_includes MATCHES "include[ \t]*<${header}")
    continue()
  endif()
  list(APPEND TESSERA_LINK_DEPENDENCIES ${target})
  string(APPEND TESSERA_FIND_DEPENDENCIES "find_dependency(${find_args})\n")
  if(pc_module STREQUAL "-")
    list(APPEND TESSERA_PC_LIBS_PRIVATE ${link_flag})
  else()
    list(APPEND TESSERA_PC_REQUIRES_PRIVATE ${pc_module})
  endif()
  string(REGEX REPLACE "^-l" "" bare ${link_flag})
  list(APPEND TESSERA_DEPENDENCY_LIBS ${bare})
  find_library(TESSERA_STATIC_LIB_${bare} NAMES lib${bare}.a)
  # Debian's static libzstd is built without its worker threads, which the
  # zstd compressor's threads option asks for.
  if(TESSERA_STATIC_LIB_${bare} AND NOT bare STREQUAL "zstd")
    add_library(tessera_static_dependency_${bare} STATIC IMPORTED)
    set_target_properties(tessera_static_dependency_${bare} PROPERTIES
      IMPORTED_LOCATION ${TESSERA_STATIC_LIB_${bare}})
    list(APPEND TESSERA_STATIC_DEPENDENCIES tessera_static_dependency_${bare})
  else()
    list(APPEND TESSERA_STATIC_DEPENDENCIES ${target})
  endif()
endforeach()
# Static libcrypto calls the dynamic loader and threads of the C library.
if(TARGET tessera_static_dependency_crypto)
  set_target_properties(tessera_static_dependency_crypto PROPERTIES
    INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS};pthread")
endif()
list(JOIN TESSERA_PC_REQUIRES_PRIVATE ", " TESSERA_PC_REQUIRES_PRIVATE)
list(JOIN TESSERA_PC_LIBS_PRIVATE " " TESSERA_PC_LIBS_PRIVATE)
message(STATUS "tessera uses: ${TESSERA_LINK_DEPENDENCIES}")

# The soname of libxml2, for the xar reader's run-time load: the name the
# shared object gives itself, read from the library CMake found.
set(tessera_libxml2_soname "libxml2.so.2")
if(LIBXML2_LIBRARY AND CMAKE_OBJDUMP)
  get_filename_component(tessera_libxml2_file ${LIBXML2_LIBRARY} REALPATH)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${tessera_libxml2_file}
                  OUTPUT_VARIABLE tessera_libxml2_dump ERROR_QUIET)
  if(tessera_libxml2_dump MATCHES "SONAME[ \t]+([^ \t\n]+)")
    set(tessera_libxml2_soname ${CMAKE_MATCH_1})
  endif()
endif()
set(TESSERA_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/tessera_build_config.h.in
               ${TESSERA_GENERATED_INCLUDE}/tessera_build_config.h @ONLY)
