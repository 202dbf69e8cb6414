# Finds EPICS Base 7 and defines imported targets EPICS::<lib> for
# Com, ca, dbCore, dbRecStd, pvData, pvAccess, pvAccessCA, pvAccessIOC, qsrv.
#
# Two sources, tried in this order:
#   1. EPICS_BASE (CMake variable or environment): a traditional install with
#      include/, include/os/Linux, include/compiler/gcc, lib/<arch>, dbd/.
#   2. The Python venv named by QUARN_PYTHON (default: <build>/venv/bin/python)
#      holding the epicscorelibs package (flat include/, lib/, dbd/).
#
# Sets EPICS_BASE_SOURCE ("install" or "venv"), EPICS_INCLUDE_DIRS,
# EPICS_LIB_DIR, EPICS_DBD_DIR, EPICS_BASE_VERSION (e.g. 7.0.10.1) and
# EPICS_HAS_TEST_MONITOR_SYNC (dbUnitTest.h declares testMonitorSync).
# A Base older than EPICS_BASE_OLDEST is refused.

if(NOT DEFINED EPICS_BASE AND DEFINED ENV{EPICS_BASE})
  set(EPICS_BASE "$ENV{EPICS_BASE}")
endif()

# The venv also holds the Python clients the end-to-end tests use.
set(QUARN_PYTHON "${CMAKE_BINARY_DIR}/venv/bin/python" CACHE FILEPATH
    "Python interpreter of the venv that holds epicscorelibs, pyepics, p4p, pytest")

if(EPICS_BASE)
  if(DEFINED ENV{EPICS_HOST_ARCH})
    set(_epics_arch "$ENV{EPICS_HOST_ARCH}")
  else()
    set(_epics_arch "linux-x86_64")
  endif()
  set(EPICS_BASE_SOURCE "install")
  set(EPICS_INCLUDE_DIRS
      "${EPICS_BASE}/include"
      "${EPICS_BASE}/include/os/Linux"
      "${EPICS_BASE}/include/compiler/gcc")
  set(EPICS_LIB_DIR "${EPICS_BASE}/lib/${_epics_arch}")
  set(EPICS_DBD_DIR "${EPICS_BASE}/dbd")
else()
  execute_process(
    COMMAND "${QUARN_PYTHON}" -c
      "import os, epicscorelibs.path as p; print(p.include_path); print(p.lib_path); print(os.path.join(p.base_path, 'dbd'))"
    OUTPUT_VARIABLE _epics_out
    RESULT_VARIABLE _epics_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _epics_rc EQUAL 0)
    message(FATAL_ERROR
      "EPICS Base not found: set EPICS_BASE to an install, or run tools/bootstrap.sh "
      "(make does) so that ${QUARN_PYTHON} can import epicscorelibs")
  endif()
  string(REPLACE "\n" ";" _epics_list "${_epics_out}")
  list(GET _epics_list 0 _epics_inc)
  list(GET _epics_list 1 EPICS_LIB_DIR)
  list(GET _epics_list 2 EPICS_DBD_DIR)
  set(EPICS_BASE_SOURCE "venv")
  set(EPICS_INCLUDE_DIRS "${_epics_inc}")
endif()

foreach(_dir IN LISTS EPICS_INCLUDE_DIRS)
  if(NOT EXISTS "${_dir}")
    message(FATAL_ERROR "EPICS Base include directory missing: ${_dir}")
  endif()
endforeach()
list(GET EPICS_INCLUDE_DIRS 0 _epics_main_inc)
if(NOT EXISTS "${_epics_main_inc}/epicsVersion.h")
  message(FATAL_ERROR "epicsVersion.h not found in ${_epics_main_inc}")
endif()

# The range of EPICS Base the module is built and tested against. An older
# Base is refused here, in one line, rather than by a compiler error later;
# a newer one is built with a warning.
set(EPICS_BASE_OLDEST "7.0.7")
set(EPICS_BASE_NEWEST "7.0.10")
file(STRINGS "${_epics_main_inc}/epicsVersion.h" _epics_version_lines
     REGEX "^#define[ \t]+EPICS_(VERSION|REVISION|MODIFICATION|PATCH_LEVEL)[ \t]+[0-9]+")
foreach(_part VERSION REVISION MODIFICATION PATCH_LEVEL)
  set(_epics_${_part} "")
  foreach(_line IN LISTS _epics_version_lines)
    if(_line MATCHES "^#define[ \t]+EPICS_${_part}[ \t]+([0-9]+)")
      set(_epics_${_part} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(_epics_${_part} STREQUAL "")
    message(FATAL_ERROR "EPICS Base version unreadable: no EPICS_${_part} in ${_epics_main_inc}/epicsVersion.h")
  endif()
endforeach()
set(EPICS_BASE_VERSION "${_epics_VERSION}.${_epics_REVISION}.${_epics_MODIFICATION}.${_epics_PATCH_LEVEL}")
# (The messages are indented: CMake prints indented text as it is, on one
# line, where it would wrap a paragraph.)
if(EPICS_BASE_VERSION VERSION_LESS EPICS_BASE_OLDEST)
  message(FATAL_ERROR "  EPICS Base ${EPICS_BASE_VERSION} found (${_epics_main_inc}) is older than the "
                      "supported range ${EPICS_BASE_OLDEST} to ${EPICS_BASE_NEWEST}")
endif()
if(EPICS_BASE_VERSION VERSION_GREATER_EQUAL "${EPICS_BASE_NEWEST}.999")
  message(WARNING "  EPICS Base ${EPICS_BASE_VERSION} is newer than the supported range "
                  "${EPICS_BASE_OLDEST} to ${EPICS_BASE_NEWEST}: building, untested")
endif()

# Test APIs newer than the oldest Base: the tests take a path of their own
# where a Base lacks them.
include(CheckCXXSymbolExists)
set(CMAKE_REQUIRED_INCLUDES ${EPICS_INCLUDE_DIRS})
set(CMAKE_REQUIRED_DEFINITIONS -DUNIX -Dlinux)
set(CMAKE_REQUIRED_QUIET ON)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)   # declared is enough: nothing links here
unset(EPICS_HAS_TEST_MONITOR_SYNC CACHE)   # checked again for each Base configured
check_cxx_symbol_exists(testMonitorSync "dbUnitTest.h" EPICS_HAS_TEST_MONITOR_SYNC)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_DEFINITIONS)
unset(CMAKE_REQUIRED_QUIET)
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)

set(_epics_libs Com ca dbCore dbRecStd pvData pvAccess pvAccessCA pvAccessIOC qsrv)
foreach(_lib IN LISTS _epics_libs)
  find_library(EPICS_${_lib}_LIBRARY NAMES ${_lib} PATHS "${EPICS_LIB_DIR}" NO_DEFAULT_PATH)
  if(NOT EPICS_${_lib}_LIBRARY)
    message(FATAL_ERROR "EPICS library ${_lib} not found in ${EPICS_LIB_DIR}")
  endif()
  if(NOT TARGET EPICS::${_lib})
    add_library(EPICS::${_lib} SHARED IMPORTED)
    set_target_properties(EPICS::${_lib} PROPERTIES
      IMPORTED_LOCATION "${EPICS_${_lib}_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${EPICS_INCLUDE_DIRS}"
      INTERFACE_COMPILE_DEFINITIONS "UNIX;linux;_GNU_SOURCE;_DEFAULT_SOURCE")
  endif()
endforeach()

# Libraries from the venv are found at run time through the build rpath.
list(APPEND CMAKE_BUILD_RPATH "${EPICS_LIB_DIR}")

message(STATUS "EPICS Base (${EPICS_BASE_SOURCE}): ${EPICS_BASE_VERSION}, include ${EPICS_INCLUDE_DIRS}, lib ${EPICS_LIB_DIR}, dbd ${EPICS_DBD_DIR}")
