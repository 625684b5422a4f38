# The version record carries the configured repository address, never the tree's git remote,
# which may be private or carry credentials.
#
#   cmake -DSCRIPT=<generate_version.cmake> -DWORK_DIR=<scratch directory> -P origin_test.cmake

set(tree "${WORK_DIR}/tree")
set(output "${WORK_DIR}/version_data.cpp")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${tree}")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${tree}" RESULT_VARIABLE result
    OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${error}")
  endif()
endfunction()

run(git init -q .)
run(git remote add origin "https://builder:s3cret-token@git.internal.example/private/firmware.git")

foreach(configured "https://example.org/ostrel.git" "")
  run(${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -DOUTPUT=${output} -DTARGET_NUMBER=2
      "-DGIT_ORIGIN=${configured}" -P ${SCRIPT})
  file(READ "${output}" record)
  if(record MATCHES "s3cret-token|git\\.internal\\.example")
    message(FATAL_ERROR "The record holds the tree's remote:\n${record}")
  endif()
  if(NOT record MATCHES "\"Official\",\n    \"${configured}\",\n")
    message(FATAL_ERROR "The record lacks the configured address '${configured}':\n${record}")
  endif()
endforeach()
