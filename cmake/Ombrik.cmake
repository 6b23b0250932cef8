# Helpers shared by every area's CMakeLists.

# ombrik_expose(TARGET SCOPE dir...)
# Lets TARGET (and, with PUBLIC or INTERFACE scope, whoever links it) include
# headers of the given source folders, and of no others: the target's include
# path is a folder of its own in the build tree holding links to just those
# folders, so `#include "cloud/X.h"` only resolves where cloud/ was exposed.
# A library therefore sees its own folders and those of the libraries it
# links; an include that goes the wrong way fails to build.
function(ombrik_expose target scope)
  set(root "${CMAKE_BINARY_DIR}/include/${target}")
  foreach(dir IN LISTS ARGN)
    set(link "${root}/${dir}")
    get_filename_component(parent "${link}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    if(NOT IS_SYMLINK "${link}")
      file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${dir}" "${link}" SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} ${scope} "${root}")
endfunction()

# ombrik_library(NAME DIRS dir... [EXCLUDE dir...] [DEPS lib...] [PRIVATE_DEPS lib...])
# A library made of every .cpp under the given folders, leaving out their
# tests/ folders and any folder named under EXCLUDE. Its own folders are
# exposed to it and to its users (see ombrik_expose). DEPS are libraries whose
# headers its public headers need; PRIVATE_DEPS (third-party libraries it
# wraps) are linked without handing their headers on.
function(ombrik_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;DEPS;PRIVATE_DEPS" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/tests/")
  foreach(dir IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/${dir}/")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    ombrik_expose(${name} PUBLIC ${ARG_DIRS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    ombrik_expose(${name} INTERFACE ${ARG_DIRS})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# ombrik_tests(AREA DIR dir LIBS lib...)
# One test executable per area, from DIR/tests/*.cpp, with each test
# registered with CTest under the area's label.
function(ombrik_tests area)
  if(NOT OMBRIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${ARG_DIR}/tests/*.cpp")
  if(NOT sources)
    return()
  endif()
  set(exe ${area}_tests)
  add_executable(${exe} ${sources})
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} testing GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${area} TIMEOUT 120
      # Tests never reach the machine's own system services (its Bluetooth
      # daemon, network manager, location daemon); those that test the
      # backends start services of their own.
      ENVIRONMENT OMBRIK_NO_SYSTEM_SERVICES=1
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endfunction()
