# Installs the build tree into a scratch prefix and checks the installed
# programs, their man pages and the example unit; then configures, builds and
# runs the consumer project against it; the consumer starts the server
# program, reads from it and stops it.
# Arguments: -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DSERVER=...
#            -DVERSION=...
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
foreach(program framestream-server framestream-client)
  execute_process(COMMAND ${WORK_DIR}/prefix/bin/${program} --version
                  OUTPUT_VARIABLE printed RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT printed STREQUAL "${program} ${VERSION}\n")
    message(FATAL_ERROR "${program} --version: ${result} '${printed}'")
  endif()
  file(READ ${WORK_DIR}/prefix/share/man/man1/${program}.1 page)
  string(TOUPPER ${program} title)
  string(FIND "${page}" ".TH ${title} \"1\"" titleAt)
  string(FIND "${page}" "\\-\\-version" versionAt)
  if(titleAt EQUAL -1 OR versionAt EQUAL -1)
    message(FATAL_ERROR "the man page of ${program} lacks its title or options")
  endif()
endforeach()
file(READ ${WORK_DIR}/prefix/share/doc/framestream/examples/framestream-server.service unit)
if(NOT unit MATCHES "ExecStart=${WORK_DIR}/prefix/bin/framestream-server --headless")
  message(FATAL_ERROR "the example unit does not start the installed server:\n${unit}")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/consumer -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer ${SERVER})
file(REMOVE_RECURSE ${WORK_DIR})
