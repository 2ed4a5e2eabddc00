# How a program is installed: under the project's name (the build tree keeps
# the short one), with a man page that help2man makes from its --help and
# --version at build time.
find_program(FRAMESTREAM_HELP2MAN help2man REQUIRED)

# target: the program's target; name: the installed name; summary: the man
# page's one-line description.
function(framestream_install_program target name summary)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/man)
  set(page ${folder}/${name}.1)
  # Run under its installed name, so that the page's synopsis names it.
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${target}> ${folder}/${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${FRAMESTREAM_HELP2MAN}
            --no-info --section=1 --name=${summary} --output=${page} ${folder}/${name}
    DEPENDS ${target}
    COMMENT "Writing the man page of ${name}"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page})
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${name})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
