# tamsel_add_header_checks(<target> BASE_DIR <dir> HEADERS <files...> [LIBS <targets...>])
#
# Compiles every header once on its own (a generated source that includes only that header), so a
# header that leans on its includer's includes fails the build. Include paths are written relative
# to BASE_DIR, as users write them.
function(tamsel_add_header_checks target)
  cmake_parse_arguments(ARG "" "BASE_DIR" "HEADERS;LIBS" ${ARGN})
  set(sources)
  foreach(header IN LISTS ARG_HEADERS)
    file(RELATIVE_PATH relative ${ARG_BASE_DIR} ${header})
    string(MAKE_C_IDENTIFIER ${relative} name)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/HeaderChecks/${name}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${relative}\"\n" @ONLY)
    list(APPEND sources ${source})
  endforeach()
  add_library(${target} OBJECT ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
endfunction()
