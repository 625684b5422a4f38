# The build's tables of services, start hooks and command-line commands (teko/applications.h),
# generated from a list of applications.
#
# ostrel_applications_unit(<target> LIST <file>)
#
# Writes the tables into a generated source and builds it as the firmware library <target>, which
# links every library the list names. Link <target> after `teko` (whose start-up code reads the
# tables). The list is read when CMake configures; editing it reconfigures.
#
# List format: one row per line; blank lines and text after "#" are ignored. A row is a kind, the
# entry point's C++ name, then key=value fields (no spaces inside a value). Rows of one kind keep
# their order in the table.
#
#   service <entry> name=<thread name> appid=<application id> stack=<bytes> [library=<target>]
#   hook    <entry> stack=<bytes> [library=<target>]
#   command <entry> name=<command word> stack=<bytes> [flags=<CliCommandFlag bits, default 0>]
#           [library=<target>]
#
# `library` names the CMake library that defines the entry point; without it the consumer of
# <target> must provide the definition itself (tests do).
#
# Entry points are declared by the generated unit itself, in the global namespace:
#   service  int32_t <entry>(void* context)
#   hook     void <entry>()
#   command  void <entry>(PipeSide* pipe, TekoString* args, void* context)
include_guard(GLOBAL)

function(_ostrel_applications_fail list_file line_number message)
  message(FATAL_ERROR "${list_file}:${line_number}: ${message}")
endfunction()

# Parses one row into the caller's variables row_kind, row_entry and row_<key>.
function(_ostrel_applications_parse_row list_file line_number line)
  string(REGEX REPLACE "[ \t]+" ";" tokens "${line}")
  list(LENGTH tokens count)
  if(count LESS 2)
    _ostrel_applications_fail("${list_file}" ${line_number} "a row needs a kind and an entry point")
  endif()
  list(GET tokens 0 kind)
  list(GET tokens 1 entry)
  if(NOT kind MATCHES "^(service|hook|command)$")
    _ostrel_applications_fail("${list_file}" ${line_number} "unknown kind '${kind}'")
  endif()
  if(NOT entry MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    _ostrel_applications_fail("${list_file}" ${line_number} "'${entry}' is not a C++ name")
  endif()
  set(allowed_service name appid stack library)
  set(allowed_hook stack library)
  set(allowed_command name stack flags library)
  foreach(key name appid stack flags library)
    set(row_${key} "" PARENT_SCOPE)
    set(value_${key} "")
  endforeach()
  list(SUBLIST tokens 2 -1 fields)
  foreach(field IN LISTS fields)
    if(NOT field MATCHES "^([a-z]+)=(.+)$")
      _ostrel_applications_fail("${list_file}" ${line_number} "'${field}' is not key=value")
    endif()
    set(key "${CMAKE_MATCH_1}")
    set(value "${CMAKE_MATCH_2}")
    if(NOT key IN_LIST allowed_${kind})
      _ostrel_applications_fail("${list_file}" ${line_number} "a ${kind} has no field '${key}'")
    endif()
    if(NOT value_${key} STREQUAL "")
      _ostrel_applications_fail("${list_file}" ${line_number} "'${key}' given twice")
    endif()
    set(value_${key} "${value}")
  endforeach()
  foreach(key IN LISTS allowed_${kind})
    if(value_${key} STREQUAL "" AND NOT key MATCHES "^(flags|library)$")
      _ostrel_applications_fail("${list_file}" ${line_number} "a ${kind} needs '${key}='")
    endif()
  endforeach()
  if(NOT value_stack MATCHES "^[1-9][0-9]*$")
    _ostrel_applications_fail("${list_file}" ${line_number} "stack must be a number of bytes")
  endif()
  math(EXPR stack_remainder "${value_stack} % 4")
  if(NOT stack_remainder EQUAL 0 OR value_stack GREATER 262140)
    _ostrel_applications_fail("${list_file}" ${line_number}
      "stack must be a multiple of 4 of at most 262140 bytes")
  endif()
  if(value_flags STREQUAL "")
    set(value_flags 0)
  elseif(NOT value_flags MATCHES "^[0-9]+$" OR value_flags GREATER 255)
    _ostrel_applications_fail("${list_file}" ${line_number} "flags must be a number of 0..255")
  endif()
  foreach(key name appid)
    if(value_${key} MATCHES "[\"\\\\]")
      _ostrel_applications_fail("${list_file}" ${line_number} "${key} may not hold quotes or backslashes")
    endif()
  endforeach()
  set(row_kind "${kind}" PARENT_SCOPE)
  set(row_entry "${entry}" PARENT_SCOPE)
  foreach(key name appid stack flags library)
    set(row_${key} "${value_${key}}" PARENT_SCOPE)
  endforeach()
endfunction()

# Renders one table: its rows, or a single placeholder row when it is empty.
function(_ostrel_applications_table out type name rows count)
  if(count EQUAL 0)
    set(rows "    {},\n")
  endif()
  set(${out} "const ${type} ${name}[] = {\n${rows}};\nconst size_t ${name}_COUNT = ${count};\n" PARENT_SCOPE)
endfunction()

function(ostrel_applications_unit target)
  cmake_parse_arguments(ARG "" "LIST" "" ${ARGN})
  if(NOT ARG_LIST)
    message(FATAL_ERROR "ostrel_applications_unit(${target}) needs LIST <file>")
  endif()
  get_filename_component(list_file "${ARG_LIST}" ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list_file}")
  file(STRINGS "${list_file}" lines)

  set(declarations "")
  set(services "")
  set(hooks "")
  set(commands "")
  set(service_count 0)
  set(hook_count 0)
  set(command_count 0)
  set(libraries "")
  set(entries "")
  set(service_names "")
  set(command_names "")
  set(line_number 0)
  foreach(raw IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    string(REGEX REPLACE "#.*$" "" line "${raw}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    _ostrel_applications_parse_row("${list_file}" ${line_number} "${line}")
    if(row_entry IN_LIST entries)
      _ostrel_applications_fail("${list_file}" ${line_number} "'${row_entry}' is listed twice")
    endif()
    list(APPEND entries ${row_entry})
    if(NOT row_library STREQUAL "")
      list(APPEND libraries ${row_library})
    endif()
    if(row_kind STREQUAL "service")
      if(row_name IN_LIST service_names)
        _ostrel_applications_fail("${list_file}" ${line_number} "a service '${row_name}' exists already")
      endif()
      list(APPEND service_names ${row_name})
      string(APPEND declarations "int32_t ${row_entry}(void* context);\n")
      string(APPEND services "    {${row_entry}, \"${row_name}\", \"${row_appid}\", ${row_stack}},\n")
      math(EXPR service_count "${service_count} + 1")
    elseif(row_kind STREQUAL "hook")
      string(APPEND declarations "void ${row_entry}();\n")
      string(APPEND hooks "    {${row_entry}, ${row_stack}},\n")
      math(EXPR hook_count "${hook_count} + 1")
    else()
      if(row_name IN_LIST command_names)
        _ostrel_applications_fail("${list_file}" ${line_number} "a command '${row_name}' exists already")
      endif()
      list(APPEND command_names ${row_name})
      string(APPEND declarations "void ${row_entry}(PipeSide* pipe, TekoString* args, void* context);\n")
      string(APPEND commands
        "    {${row_entry}, \"${row_name}\", ${row_stack}, static_cast<CliCommandFlag>(${row_flags})},\n")
      math(EXPR command_count "${command_count} + 1")
    endif()
  endforeach()

  _ostrel_applications_table(service_table OstrelInternalApplication OSTREL_SERVICES
    "${services}" ${service_count})
  _ostrel_applications_table(hook_table OstrelInternalOnStartHook OSTREL_ON_SYSTEM_START
    "${hooks}" ${hook_count})
  _ostrel_applications_table(command_table OstrelInternalCommandApplication OSTREL_CLI_COMMANDS
    "${commands}" ${command_count})

  file(RELATIVE_PATH shown_list "${CMAKE_SOURCE_DIR}" "${list_file}")
  set(content "// Generated from ${shown_list} by cmake/ostrel_applications.cmake. Do not edit.
#include \"teko/applications.h\"

${declarations}
${service_table}
${hook_table}
${command_table}")
  set(unit "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  file(CONFIGURE OUTPUT "${unit}" CONTENT "${content}" @ONLY)

  # Only the header of lib/teko, not the library: the start-up code in it reads these tables, so
  # whoever links the tables links them after it.
  ostrel_firmware_library(${target} SOURCES "${unit}" DEPS teko_core ${libraries})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/lib/teko/include)
endfunction()
