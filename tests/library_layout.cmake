# Checks the dependency rules of tessera/README.md that include directories
# cannot: formats and filters include only the public headers, core headers
# and their pipelines' contracts, never another module's header (the pax
# writer's use of the ustar formatter is the one exception); the programs and
# the front-end support include no internal header at all.
# Run as: cmake -DSOURCE_DIR=<root> -P library_layout.cmake
set(allowed_module_headers tessera.h tessera_entry.h archive_read_private.h
    archive_write_private.h)
file(GLOB core_headers RELATIVE ${SOURCE_DIR}/tessera/core ${SOURCE_DIR}/tessera/core/*.h)
list(APPEND allowed_module_headers ${core_headers})
# The header-only owners of common/ serve the whole library.
file(GLOB common_headers RELATIVE ${SOURCE_DIR}/common ${SOURCE_DIR}/common/*.h)
list(APPEND allowed_module_headers ${common_headers})

set(failures "")
foreach(dir formats filters)
  file(GLOB sources ${SOURCE_DIR}/tessera/${dir}/*.cpp ${SOURCE_DIR}/tessera/${dir}/*.h)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME)
    file(STRINGS ${src} includes REGEX "^#[ ]*include \"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#[ ]*include \"([^\"]+)\".*" "\\1" header "${line}")
      list(FIND allowed_module_headers ${header} found)
      if(found GREATER -1)
        continue()
      endif()
      if(header STREQUAL "archive_write_ustar_private.h" AND
         (name STREQUAL "archive_write_set_format_pax.cpp" OR
          name STREQUAL "archive_write_set_format_ustar.cpp"))
        continue()
      endif()
      string(APPEND failures "  ${dir}/${name} includes ${header}\n")
    endforeach()
  endforeach()
endforeach()

foreach(dir tar cpio tessera_fe)
  file(GLOB sources ${SOURCE_DIR}/${dir}/*.cpp ${SOURCE_DIR}/${dir}/*.h)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME)
    file(STRINGS ${src} includes REGEX "^#[ ]*include \"archive_")
    foreach(line ${includes})
      string(APPEND failures "  ${dir}/${name}: ${line}\n")
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Includes that break the library's dependency rules:\n${failures}")
endif()
