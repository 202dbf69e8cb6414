# marlo_expand_dbd(<input> <output> <dir>...): writes <input> with every
# include "x.dbd" line replaced by that file's text, searched in the dirs in
# order. An include is textual, as for dbReadDatabase: every record type takes
# in dbCommon.dbd again. The result stands alone: an IOC loads it without
# Base's or any module's dbd directory on its path.
# Also run by the install script, where no project has set the policies.
cmake_policy(SET CMP0057 NEW)
function(marlo_expand_dbd input output)
  _marlo_expand_dbd_file("${input}" "${ARGN}" _text "")
  get_filename_component(_name "${input}" NAME)
  file(WRITE "${output}" "# ${_name} with its includes expanded.\n${_text}")
endfunction()

# The text is handled as one string throughout: dbd files hold ';' and
# brackets, which a CMake list would split.
# `open` holds the files being expanded, to refuse an include cycle.
function(_marlo_expand_dbd_file file dirs text_var open)
  if(file IN_LIST open)
    message(FATAL_ERROR "${file}: includes itself through ${open}")
  endif()
  list(APPEND open "${file}")
  file(READ "${file}" _rest)
  set(_text "")
  while(_rest MATCHES "(^|\n)([ \t]*include[ \t]+\"([^\"\n]+)\"[^\n]*)")
    set(_lead "${CMAKE_MATCH_1}")
    set(_line "${CMAKE_MATCH_2}")
    set(_name "${CMAKE_MATCH_3}")
    # Where the match is: at the very start, or after the first newline
    # that is followed by this line.
    if(_lead STREQUAL "")
      set(_at 0)
    else()
      string(FIND "${_rest}" "\n${_line}" _at)
      math(EXPR _at "${_at} + 1")
    endif()
    string(SUBSTRING "${_rest}" 0 ${_at} _before)
    string(LENGTH "${_line}" _len)
    math(EXPR _after "${_at} + ${_len}")
    string(SUBSTRING "${_rest}" ${_after} -1 _rest)
    string(APPEND _text "${_before}")
    set(_found "")
    foreach(_dir IN LISTS dirs)
      if(NOT _found AND EXISTS "${_dir}/${_name}")
        set(_found "${_dir}/${_name}")
      endif()
    endforeach()
    if(NOT _found)
      message(FATAL_ERROR "${file}: include \"${_name}\" not found in ${dirs}")
    endif()
    _marlo_expand_dbd_file("${_found}" "${dirs}" _sub "${open}")
    string(APPEND _text "${_sub}")
  endwhile()
  string(APPEND _text "${_rest}")
  set(${text_var} "${_text}" PARENT_SCOPE)
endfunction()
