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
# QUARN_WITH_PVXS=OFF builds without it even when it is there.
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
  message(STATUS "pvxs (${PVXS_SOURCE}): include ${PVXS_INCLUDE_DIR}, lib ${PVXS_LIB_DIR}; "
                 "the IOC serves PV Access with pvxs and the per-event PV")
elseif(NOT QUARN_WITH_PVXS)
  message(STATUS "pvxs not used (QUARN_WITH_PVXS=OFF): the IOC serves PV Access with EPICS "
                 "Base's pvAccess server and without the per-event PV")
else()
  message(STATUS "pvxs not found (looked in ${PVXS_INCLUDE_DIR}, ${PVXS_LIB_DIR}, ${PVXS_DBD_DIR}): "
                 "the IOC serves PV Access with EPICS Base's pvAccess server and without the "
                 "per-event PV; set PVXS to a pvxs install to have both")
endif()
