# filter_write_rpm_changelog(DEBIAN_CHANGELOG OUTPUT RELEASE): writes the
# entries of a changelog in Debian's format as an .rpm's %changelog,
# each under "* Wed Dec 23 2026 Name <mail> - VERSION-RELEASE".
function(filter_write_rpm_changelog source output release)
  file(READ ${source} text)
  # A list of lines, with the semicolons of the text kept out of its way.
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(rpm "")
  set(items "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[^ ]+ \\(([^)]+)\\)")
      set(version ${CMAKE_MATCH_1})
      set(items "")
    elseif(line MATCHES "^  \\* (.*)$")
      string(APPEND items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    +(.*)$")
      string(APPEND items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES
           "^ -- (.+)  ([A-Z][a-z][a-z]), +([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
      string(APPEND rpm "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5}"
                        " ${CMAKE_MATCH_1} - ${version}-${release}\n${items}\n")
    elseif(NOT line STREQUAL "")
      message(FATAL_ERROR "${source}: a line of no known kind: ${line}")
    endif()
  endforeach()
  string(REPLACE "<semicolon>" ";" rpm "${rpm}")
  file(CONFIGURE OUTPUT ${output} CONTENT "${rpm}" @ONLY)
endfunction()
