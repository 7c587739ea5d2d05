# Installing the library as a library: libtessera.a and libtessera.so from
# one set of objects, the headers under include/tessera/, tessera.pc, the
# CMake package (tessera::tessera, tessera::tessera_static) and the man pages.

# Position-independent objects serve both kinds, so each source is compiled
# once; hidden visibility keeps every internal symbol out of the shared
# library's interface (the public headers mark their declarations default).
foreach(sub ${TESSERA_SUBSYSTEMS})
  set_target_properties(tessera_${sub} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endforeach()

# The soname carries the programming-interface version (archive_api_version,
# the major version), so 2.x releases replace each other and an incompatible
# interface gets a file of its own.
set(TESSERA_API_VERSION ${PROJECT_VERSION_MAJOR})
add_library(tessera_shared SHARED ${TESSERA_OBJECTS})
set(tessera_export_map ${CMAKE_SOURCE_DIR}/cmake/tessera_exports.map)
set_target_properties(tessera_shared PROPERTIES
  OUTPUT_NAME tessera
  VERSION ${PROJECT_VERSION}
  SOVERSION ${TESSERA_API_VERSION}
  EXPORT_NAME tessera
  LINK_DEPENDS ${tessera_export_map})
target_include_directories(tessera_shared PUBLIC
  $<BUILD_INTERFACE:${TESSERA_PUBLIC_INCLUDE}/tessera>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(tessera_shared PRIVATE ${TESSERA_LINK_DEPENDENCIES})
# The export map is a second fence: a symbol that escapes hidden visibility
# (a standard-library template instance declared visible, say) stays local.
target_link_options(tessera_shared PRIVATE
  -Wl,--version-script=${tessera_export_map} -Wl,--as-needed)
# An undeclared dependency fails here rather than in a user's link. The
# sanitizer runtimes leave their own symbols to the executable.
if(NOT TESSERA_SANITIZE)
  target_link_options(tessera_shared PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(tessera PROPERTIES EXPORT_NAME tessera_static)
# The static library is C++: a program linked by the C driver needs the C++
# runtime, which CMake adds by itself only where C++ is enabled.
target_link_libraries(tessera INTERFACE $<$<NOT:$<LINK_LANGUAGE:CXX>>:stdc++>)
add_library(tessera::tessera ALIAS tessera_shared)
add_library(tessera::tessera_static ALIAS tessera)

install(TARGETS tessera tessera_shared EXPORT tessera_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/tessera/tessera.h include/tessera/tessera_entry.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessera)

# tessera.pc finds its prefix relative to itself, so the installed tree can
# be moved or installed with --prefix at install time; directories given as
# absolute paths stay as they are.
set(tessera_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(TESSERA_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(TESSERA_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
else()
  file(RELATIVE_PATH tessera_pc_up /prefix/${tessera_pc_dir} /prefix)
  string(REGEX REPLACE "/$" "" tessera_pc_up "${tessera_pc_up}")
  set(TESSERA_PC_PREFIX "\${pcfiledir}/${tessera_pc_up}")
  set(TESSERA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(TESSERA_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
else()
  set(TESSERA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(tessera.pc.in ${CMAKE_BINARY_DIR}/tessera.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tessera.pc DESTINATION ${tessera_pc_dir})

include(CMakePackageConfigHelpers)
set(tessera_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tessera)
install(EXPORT tessera_targets NAMESPACE tessera:: FILE tesseraTargets.cmake
        DESTINATION ${tessera_cmake_dir})
configure_package_config_file(cmake/tesseraConfig.cmake.in
  ${CMAKE_BINARY_DIR}/tesseraConfig.cmake INSTALL_DESTINATION ${tessera_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tesseraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tesseraConfig.cmake
              ${CMAKE_BINARY_DIR}/tesseraConfigVersion.cmake
        DESTINATION ${tessera_cmake_dir})

# Every page in docs/man/ goes to the section its file name ends in.
file(GLOB TESSERA_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.[1-9])
foreach(page ${TESSERA_MAN_PAGES})
  string(REGEX REPLACE ".*\\.([1-9])$" "\\1" section ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
