# Finds pvxs, the PV Access server library that serves the IOC's records
# (its QSRV) and the module's own per-event PVs. Defines the imported
# targets PVXS::pvxs and PVXS::pvxsIoc and sets
#   PVXS_FOUND           TRUE when both libraries, the headers and pvxsIoc.dbd exist
#   PVXS_SOURCE          "venv" (pvxslibs) or "install" (beside EPICS_BASE)
#   PVXS_DBD_DIR         directory of pvxsIoc.dbd
#   PVXS_OLD_STRING_ABI  TRUE when the libraries use the pre-C++11 std::string
#                        ABI (the pvxslibs wheels do): every source that uses
#                        pvxs types is then compiled with _GLIBCXX_USE_CXX11_ABI=0
#
# Where it looks:
#   - venv builds: the pvxslibs package beside epicscorelibs;
#   - EPICS_BASE builds: PVXS (CMake variable or environment), else a
#     "pvxs" directory beside EPICS_BASE (../pvxs), each with include/pvxs,
#     lib/<arch> and dbd/pvxsIoc.dbd.
# QUARN_WITH_PVXS=OFF builds without it even when it is there. A pvxs outside
# PVXS_OLDEST..PVXS_NEWEST, or built against another Base, is not used.
# Without pvxs the IOC keeps Base's pvAccess server (QSRV) and the module
# serves no per-event PV; configure says so.

option(QUARN_WITH_PVXS "Serve PV Access with pvxs (and the per-event PV) when pvxs is found" ON)
set(PVXS_FOUND FALSE)
set(PVXS_OLD_STRING_ABI FALSE)

if(NOT QUARN_WITH_PVXS)
  set(PVXS_SOURCE "disabled (QUARN_WITH_PVXS=OFF)")
elseif(EPICS_BASE_SOURCE STREQUAL "venv")
  execute_process(
    COMMAND "${QUARN_PYTHON}" -c
      "import os, pvxslibs.path as p; d = os.path.dirname(p.include_path); print(p.include_path); print(os.path.join(d, 'lib')); print(p.dbd_path)"
    OUTPUT_VARIABLE _pvxs_out
    RESULT_VARIABLE _pvxs_rc
    ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_pvxs_rc EQUAL 0)
    string(REPLACE "\n" ";" _pvxs_list "${_pvxs_out}")
    list(GET _pvxs_list 0 PVXS_INCLUDE_DIR)
    list(GET _pvxs_list 1 PVXS_LIB_DIR)
    list(GET _pvxs_list 2 PVXS_DBD_DIR)
    set(PVXS_SOURCE "venv")
    set(PVXS_OLD_STRING_ABI TRUE)
  endif()
else()
  if(NOT DEFINED PVXS AND DEFINED ENV{PVXS})
    set(PVXS "$ENV{PVXS}")
  endif()
  if(NOT PVXS)
    get_filename_component(PVXS "${EPICS_BASE}/../pvxs" ABSOLUTE)
  endif()
  set(PVXS_INCLUDE_DIR "${PVXS}/include")
  set(PVXS_LIB_DIR "${PVXS}/lib/${_epics_arch}")
  set(PVXS_DBD_DIR "${PVXS}/dbd")
  set(PVXS_SOURCE "install")
endif()

if(QUARN_WITH_PVXS AND PVXS_INCLUDE_DIR AND EXISTS "${PVXS_INCLUDE_DIR}/pvxs/sharedpv.h"
   AND EXISTS "${PVXS_DBD_DIR}/pvxsIoc.dbd")
  find_library(PVXS_pvxs_LIBRARY NAMES pvxs PATHS "${PVXS_LIB_DIR}" NO_DEFAULT_PATH)
  find_library(PVXS_pvxsIoc_LIBRARY NAMES pvxsIoc PATHS "${PVXS_LIB_DIR}" NO_DEFAULT_PATH)
  if(PVXS_pvxs_LIBRARY AND PVXS_pvxsIoc_LIBRARY)
    set(PVXS_FOUND TRUE)
  endif()
endif()

# A pvxs is used only when its version is in the supported range and it
# was built against the Base found (its libpvxs needs that Base's libCom):
# any other pairing would fail at link or load time, so configure names it
# and the IOC keeps Base's own PV Access server.
set(PVXS_OLDEST "1.3")
set(PVXS_NEWEST "1.5")
set(PVXS_REFUSED "")
if(PVXS_FOUND)
  set(PVXS_VERSION "")
  foreach(_header versionNum.h version.h)
    if(EXISTS "${PVXS_INCLUDE_DIR}/pvxs/${_header}" AND PVXS_VERSION STREQUAL "")
      file(STRINGS "${PVXS_INCLUDE_DIR}/pvxs/${_header}" _pvxs_version_lines
           REGEX "^#define[ \t]+PVXS_(MAJOR|MINOR|MAINTENANCE)_VERSION[ \t]+[0-9]+")
      set(_pvxs_parts "")
      foreach(_part MAJOR MINOR MAINTENANCE)
        foreach(_line IN LISTS _pvxs_version_lines)
          if(_line MATCHES "^#define[ \t]+PVXS_${_part}_VERSION[ \t]+([0-9]+)")
            list(APPEND _pvxs_parts "${CMAKE_MATCH_1}")
          endif()
        endforeach()
      endforeach()
      list(LENGTH _pvxs_parts _pvxs_nparts)
      if(_pvxs_nparts EQUAL 3)
        string(REPLACE ";" "." PVXS_VERSION "${_pvxs_parts}")
      endif()
    endif()
  endforeach()
  if(PVXS_VERSION STREQUAL "")
    set(PVXS_REFUSED "its version is unreadable (no PVXS_MAJOR/MINOR/MAINTENANCE_VERSION in ${PVXS_INCLUDE_DIR}/pvxs)")
  elseif(PVXS_VERSION VERSION_LESS PVXS_OLDEST OR PVXS_VERSION VERSION_GREATER_EQUAL "${PVXS_NEWEST}.999")
    set(PVXS_REFUSED "pvxs ${PVXS_VERSION} is outside the supported range ${PVXS_OLDEST} to ${PVXS_NEWEST}")
  else()
    find_program(QUARN_READELF NAMES readelf)
    if(QUARN_READELF)
      execute_process(COMMAND "${QUARN_READELF}" -d "${EPICS_Com_LIBRARY}" OUTPUT_VARIABLE _base_dyn ERROR_QUIET)
      execute_process(COMMAND "${QUARN_READELF}" -d "${PVXS_pvxs_LIBRARY}" OUTPUT_VARIABLE _pvxs_dyn ERROR_QUIET)
      string(REGEX MATCH "Library soname: \\[(libCom[^]]*)\\]" _m "${_base_dyn}")
      set(_base_com "${CMAKE_MATCH_1}")
      string(REGEX MATCH "Shared library: \\[(libCom[^]]*)\\]" _m "${_pvxs_dyn}")
      set(_pvxs_com "${CMAKE_MATCH_1}")
      if(_base_com AND _pvxs_com AND NOT _pvxs_com STREQUAL _base_com)
        set(PVXS_REFUSED "pvxs ${PVXS_VERSION} was built against another EPICS Base (it needs ${_pvxs_com}, "
                         "EPICS Base ${EPICS_BASE_VERSION} found has ${_base_com})")
      endif()
    else()
      message(STATUS "readelf not found: the pvxs and EPICS Base libraries are not checked to pair")
    endif()
  endif()
  if(PVXS_REFUSED)
    string(CONCAT PVXS_REFUSED ${PVXS_REFUSED})
    set(PVXS_FOUND FALSE)
  endif()
endif()

if(PVXS_FOUND)
  foreach(_lib pvxs pvxsIoc)
    if(NOT TARGET PVXS::${_lib})
      add_library(PVXS::${_lib} SHARED IMPORTED)
      set_target_properties(PVXS::${_lib} PROPERTIES
        IMPORTED_LOCATION "${PVXS_${_lib}_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${PVXS_INCLUDE_DIR}")
    endif()
  endforeach()
  list(APPEND CMAKE_BUILD_RPATH "${PVXS_LIB_DIR}")
  message(STATUS "pvxs ${PVXS_VERSION} (${PVXS_SOURCE}): include ${PVXS_INCLUDE_DIR}, lib ${PVXS_LIB_DIR}; "
                 "the IOC serves PV Access with pvxs and the per-event PV")
elseif(PVXS_REFUSED)
  # Indented: printed on one line as it is.
  message(WARNING "  pvxs at ${PVXS_LIB_DIR} not used: ${PVXS_REFUSED}; the IOC serves PV Access with "
                  "EPICS Base's pvAccess server and without the per-event PV")
elseif(NOT QUARN_WITH_PVXS)
  message(STATUS "pvxs not used (QUARN_WITH_PVXS=OFF): the IOC serves PV Access with EPICS "
                 "Base's pvAccess server and without the per-event PV")
else()
  message(STATUS "pvxs not found (looked in ${PVXS_INCLUDE_DIR}, ${PVXS_LIB_DIR}, ${PVXS_DBD_DIR}): "
                 "the IOC serves PV Access with EPICS Base's pvAccess server and without the "
                 "per-event PV; set PVXS to a pvxs install to have both")
endif()
