# filter_install_program(TARGET): installs a program and enters it in the
# list of programs that every package holds (the global property
# FILTER_PROGRAMS, written to programs.txt in the build folder for
# tests/check_packages.sh).
#
# A stripped install (cpack, cmake --install --strip) also drops the
# sections that only name the tools that built it, as Debian's packaging
# tools do.
function(filter_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF" AND CMAKE_OBJCOPY)
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                          \"${installed}/$<TARGET_FILE_NAME:${target}>\"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()")
  endif()
  set_property(GLOBAL APPEND PROPERTY FILTER_PROGRAMS ${target})
endfunction()
