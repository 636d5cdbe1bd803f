# The platform: one shared library, lib/libtolvar.so, built from every
# area's sources. Each shared object a process maps costs every forked task
# process at fork and at exit, so the platform is one object, not twenty.
#   tolvar_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# adds an area; tolvar_<name> stays a name to link the area by.
function(tolvar_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT TARGET tolvar_lib)
    add_library(tolvar_lib SHARED)
    set_target_properties(tolvar_lib PROPERTIES OUTPUT_NAME tolvar
      BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
    target_include_directories(tolvar_lib PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:include>
      PRIVATE ${PROJECT_SOURCE_DIR}/src)
    install(TARGETS tolvar_lib LIBRARY DESTINATION lib)
  endif()
  target_sources(tolvar_lib PRIVATE ${ARG_SOURCES})
  foreach(dep IN LISTS ARG_DEPS ARG_PRIVATE_DEPS)
    if(NOT dep MATCHES "^tolvar_")
      target_link_libraries(tolvar_lib PRIVATE ${dep})
    endif()
  endforeach()
  add_library(tolvar_${name} INTERFACE)
  target_link_libraries(tolvar_${name} INTERFACE tolvar_lib)
endfunction()

# Modules: a dotted path a.b.c builds lib/a/b/c.so, found at run time by the
# module loader. A module that imports another links against it; the
# dependency is recorded under the dotted name (its SONAME), which resolves
# through a symlink lib/<dotted.path>.so, so two modules that share a base
# name (plugins.keepsake, keepsake) never shadow each other.
# NO_INSTALL keeps a module (one that only tests load) out of the install.
#   tolvar_module(<dotted.path> SOURCES ... [IMPORTS <dotted.path>...] [DEPS ...]
#                 [NO_INSTALL])
function(tolvar_module dotted)
  cmake_parse_arguments(ARG "NO_INSTALL" "" "SOURCES;IMPORTS;DEPS" ${ARGN})
  string(REPLACE "." "_" target "mod_${dotted}")
  string(REPLACE "." "/" relpath "${dotted}")
  get_filename_component(reldir "${relpath}" DIRECTORY)
  get_filename_component(base "${relpath}" NAME)
  # $ORIGIN relative path back to lib/
  string(REGEX REPLACE "[^/]+" ".." up "${reldir}")
  add_library(${target} SHARED ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE tolvar_platform ${ARG_DEPS})
  foreach(imp IN LISTS ARG_IMPORTS)
    string(REPLACE "." "_" imp_target "mod_${imp}")
    target_link_libraries(${target} PRIVATE ${imp_target})
  endforeach()
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${base}" SUFFIX ".so"
    # CMake's own -soname (the file name) would come after ours and win.
    NO_SONAME ON
    LINK_FLAGS "-Wl,-soname,${dotted}.so"
    LIBRARY_OUTPUT_DIRECTORY "${TOLVAR_LIB_DIR}/${reldir}"
    # A module is loaded under its path (lib/a/b/c.so) and, as another
    # module's dependency, through its dotted link in lib/, where $ORIGIN
    # is lib/ itself: both must reach lib/.
    BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/${up};$ORIGIN")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink "${relpath}.so" "${TOLVAR_LIB_DIR}/${dotted}.so"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY TOLVAR_MODULES ${target})
  if(ARG_NO_INSTALL)
    return()
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "lib/${reldir}")
  install(CODE "execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink \"${relpath}.so\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/${dotted}.so\")")
endfunction()

# Tests: one executable per test file, registered with ctest through
# gtest_discover_tests so each case is its own ctest entry.
#   tolvar_test(<name> SOURCES ... [DEPS ...])
include(GoogleTest)
function(tolvar_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tolvar_test_support GTest::gtest
    GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TOLVAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TOLVAR_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(${name} tolvar_python_impl)  # loaded at run time, not linked
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TOLVAR_SOURCE_DIR=${PROJECT_SOURCE_DIR};TOLVAR_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
