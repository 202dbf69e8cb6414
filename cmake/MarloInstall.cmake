# Install rules: `cmake --install <build> --prefix <top>` lays out an EPICS
# module top that EPICS build-system applications (MARLO=<top> in
# configure/RELEASE) and CMake applications (find_package(marloQuarn)) use:
#
#   lib/<arch>/            libquarn, libmarloQuarn, libmarloSim
#   lib/cmake/marloQuarn/  package configuration, imported targets
#   bin/<arch>/marloIoc    the IOC executable
#   dbd/                   marloQuarn.dbd, marloSim.dbd, marloIoc.dbd (everything
#                          the IOC executable loads, includes expanded)
#   db/                    templates, substitutions, autosave request files
#   include/               framework headers and the module's public headers
#   iocsh/                 start-up snippets
#   addrmap/               the board's exported address map (for the twin)
#   screens/               the PyDM operator screens and their requirements.txt
#
# Included by the top-level CMakeLists.txt after every target exists.
include(CMakePackageConfigHelpers)

if(DEFINED ENV{EPICS_HOST_ARCH})
  set(MARLO_INSTALL_ARCH "$ENV{EPICS_HOST_ARCH}")
else()
  set(MARLO_INSTALL_ARCH "linux-x86_64")
endif()
set(MARLO_INSTALL_LIBDIR "lib/${MARLO_INSTALL_ARCH}")
set(MARLO_INSTALL_BINDIR "bin/${MARLO_INSTALL_ARCH}")
set(MARLO_INSTALL_CMAKEDIR "lib/cmake/marloQuarn")

# Libraries installed, and the IOC executable. A target another engineer
# adds to this list is installed, exported and given the run path below.
set(MARLO_INSTALL_LIBRARIES quarn marloQuarn marloSim)
set(MARLO_INSTALL_EXECUTABLES marloIoc)

# Every imported library our installed targets link, directly or through
# another library: EPICS Base and the rest. Their definitions go into the
# package configuration, their directories into the installed run paths.
function(_marlo_imported_deps out)
  set(_todo ${ARGN})
  set(_done "")
  set(_imported "")
  while(_todo)
    list(POP_FRONT _todo _t)
    if(NOT TARGET "${_t}" OR _t IN_LIST _done)
      continue()
    endif()
    list(APPEND _done "${_t}")
    get_target_property(_is_imported "${_t}" IMPORTED)
    if(_is_imported)
      list(APPEND _imported "${_t}")
      get_target_property(_links "${_t}" INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(_links "${_t}" LINK_LIBRARIES)
      get_target_property(_ilinks "${_t}" INTERFACE_LINK_LIBRARIES)
      list(APPEND _links ${_ilinks})
    endif()
    foreach(_l IN LISTS _links)
      if(_l AND TARGET "${_l}")
        list(APPEND _todo "${_l}")
      endif()
    endforeach()
  endwhile()
  set(${out} "${_imported}" PARENT_SCOPE)
endfunction()
_marlo_imported_deps(MARLO_IMPORTED_DEPS ${MARLO_INSTALL_LIBRARIES} ${MARLO_INSTALL_EXECUTABLES})
list(REMOVE_ITEM MARLO_IMPORTED_DEPS Threads::Threads)

# Directories of the imported shared libraries, in first-use order.
set(MARLO_DEP_LIB_DIRS "")
foreach(_t IN LISTS MARLO_IMPORTED_DEPS)
  get_target_property(_loc "${_t}" IMPORTED_LOCATION)
  if(_loc)
    get_filename_component(_dir "${_loc}" DIRECTORY)
    list(APPEND MARLO_DEP_LIB_DIRS "${_dir}")
  endif()
endforeach()
list(REMOVE_DUPLICATES MARLO_DEP_LIB_DIRS)

# Installed run paths: our own libraries beside each other ($ORIGIN), the
# dependencies (EPICS Base, pvxs) where this build found them, as EPICS's own
# build system links modules against their Base.
set(MARLO_LIB_RPATH "$ORIGIN" ${MARLO_DEP_LIB_DIRS})
set(MARLO_EXE_RPATH "$ORIGIN/../../${MARLO_INSTALL_LIBDIR}" ${MARLO_DEP_LIB_DIRS})
get_filename_component(_build_real "${CMAKE_BINARY_DIR}" REALPATH)
foreach(_dir IN LISTS MARLO_DEP_LIB_DIRS)
  get_filename_component(_real "${_dir}" REALPATH)
  string(FIND "${_real}/" "${_build_real}/" _in_build)
  if(_in_build EQUAL 0)
    message(STATUS "An install of this build uses ${_dir} inside the build tree "
                   "(the build's venv): configure with EPICS_BASE=<an EPICS Base install> "
                   "for an install that outlives the build tree")
    break()
  endif()
endforeach()
set_target_properties(${MARLO_INSTALL_LIBRARIES} PROPERTIES INSTALL_RPATH "${MARLO_LIB_RPATH}")
set_target_properties(${MARLO_INSTALL_EXECUTABLES} PROPERTIES INSTALL_RPATH "${MARLO_EXE_RPATH}")

install(TARGETS ${MARLO_INSTALL_LIBRARIES} EXPORT marloQuarnTargets
        LIBRARY DESTINATION "${MARLO_INSTALL_LIBDIR}"
        PUBLIC_HEADER DESTINATION include)
install(TARGETS ${MARLO_INSTALL_EXECUTABLES} RUNTIME DESTINATION "${MARLO_INSTALL_BINDIR}")

# Headers: the framework's public tree (its sources' private headers stay).
install(DIRECTORY "${CMAKE_SOURCE_DIR}/quarn/include/" DESTINATION include)

# Databases and request files, whatever quarnApp/Db holds.
install(DIRECTORY "${CMAKE_SOURCE_DIR}/quarnApp/Db/" DESTINATION db
        FILES_MATCHING PATTERN "*.template" PATTERN "*.substitutions" PATTERN "*.db"
                       PATTERN "*.req")
install(DIRECTORY "${CMAKE_SOURCE_DIR}/quarnApp/iocsh/" DESTINATION iocsh
        FILES_MATCHING PATTERN "*.iocsh")
install(FILES "${CMAKE_SOURCE_DIR}/iocBoot/iocMarloSim/marloAddrMap.txt" DESTINATION addrmap)
install(FILES "${CMAKE_SOURCE_DIR}/LICENSE" "${CMAKE_SOURCE_DIR}/RELEASE_NOTES.md"
              "${CMAKE_SOURCE_DIR}/VERSION" DESTINATION .)
install(DIRECTORY "${CMAKE_SOURCE_DIR}/docs/" DESTINATION docs)
# The operator screens, with the display stack they are tested with.
install(DIRECTORY "${CMAKE_SOURCE_DIR}/screens/" DESTINATION screens FILES_MATCHING PATTERN "*.py")
install(FILES "${CMAKE_SOURCE_DIR}/tools/screens-requirements.txt" DESTINATION screens
        RENAME requirements.txt)

# dbd/: every dbd file the build made, and marloIoc.dbd expanded at install
# time so that the installed IOC needs no Base dbd directory.
file(GLOB _build_dbds CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/quarnApp/src/*.dbd" "${CMAKE_SOURCE_DIR}/sim/*.dbd")
install(FILES ${_build_dbds} DESTINATION dbd)
set(MARLO_DBD_SEARCH_DIRS "${QUARN_DBD_OUTPUT_DIR}" "${EPICS_DBD_DIR}")
foreach(_var IN ITEMS PVXS_DBD_DIR)
  if(DEFINED ${_var})
    list(APPEND MARLO_DBD_SEARCH_DIRS "${${_var}}")
  endif()
endforeach()
install(CODE "
  cmake_policy(VERSION 3.18)
  include(\"${CMAKE_SOURCE_DIR}/cmake/ExpandDbd.cmake\")
  set(_out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/dbd/marloIoc.dbd\")
  message(STATUS \"Installing: \${_out} (includes expanded)\")
  marlo_expand_dbd(\"${QUARN_DBD_OUTPUT_DIR}/marloIoc.dbd\" \"\${_out}\" \"${MARLO_DBD_SEARCH_DIRS}\")
")

# Package configuration for find_package(marloQuarn).
install(EXPORT marloQuarnTargets NAMESPACE marloQuarn:: DESTINATION "${MARLO_INSTALL_CMAKEDIR}")

# The imported dependencies, as this build found them, for an application
# that has not defined them itself.
set(_deps_file "${CMAKE_BINARY_DIR}/marloQuarnDependencies.cmake")
string(CONCAT _deps "# Libraries the marlo module links, where its build found them. An\n"
                    "# application that defines these targets first keeps its own.\n")
foreach(_t IN LISTS MARLO_IMPORTED_DEPS)
  string(APPEND _deps "if(NOT TARGET ${_t})\n  add_library(${_t} SHARED IMPORTED)\n"
                      "  set_target_properties(${_t} PROPERTIES\n")
  foreach(_prop IN ITEMS IMPORTED_LOCATION IMPORTED_SONAME INTERFACE_INCLUDE_DIRECTORIES
                         INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS
                         INTERFACE_LINK_LIBRARIES)
    get_target_property(_v "${_t}" ${_prop})
    if(_v)
      string(APPEND _deps "    ${_prop} \"${_v}\"\n")
    endif()
  endforeach()
  string(APPEND _deps "  )\nendif()\n")
endforeach()
file(GENERATE OUTPUT "${_deps_file}" CONTENT "${_deps}")

# What an application that loads dbd/marloIoc.dbd links, in the IOC
# executable's order: the record support, the module, the twin and the PVA
# server, with the registration symbols kept (--no-as-needed).
get_target_property(_ioc_links marloIoc LINK_LIBRARIES)
set(MARLO_IOC_LIBRARIES "")
foreach(_l IN LISTS _ioc_links)
  if(_l IN_LIST MARLO_INSTALL_LIBRARIES)
    list(APPEND MARLO_IOC_LIBRARIES "marloQuarn::${_l}")
  else()
    list(APPEND MARLO_IOC_LIBRARIES "${_l}")
  endif()
endforeach()

configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/marloQuarnConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/marloQuarnConfig.cmake"
  INSTALL_DESTINATION "${MARLO_INSTALL_CMAKEDIR}"
  PATH_VARS MARLO_INSTALL_LIBDIR MARLO_INSTALL_BINDIR)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/marloQuarnConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/marloQuarnConfig.cmake"
              "${CMAKE_BINARY_DIR}/marloQuarnConfigVersion.cmake"
              "${_deps_file}"
        DESTINATION "${MARLO_INSTALL_CMAKEDIR}")
