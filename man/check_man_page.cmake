# Renders one manual page and fails on anything the formatter complains
# about: groff reports warnings on standard error but still exits 0. With
# groff, the page's Windows form (register W set to 1) is rendered too.
# Usage: cmake -DPAGE=page.1 -DGROFF=path -DMAN=path -P check_man_page.cmake
if(GROFF)
  set(forms "-rW0" "-rW1")
elseif(MAN)
  set(ENV{MANWIDTH} 80)
  set(forms "as man renders it")
else()
  message(FATAL_ERROR "neither groff nor man is installed: ${PAGE} not checked")
endif()

foreach(form IN LISTS forms)
  if(GROFF)
    set(render ${GROFF} -man -Tutf8 -ww -z ${form} ${PAGE})
  else()
    set(render ${MAN} --warnings=w -l ${PAGE})
  endif()
  execute_process(COMMAND ${render} RESULT_VARIABLE status OUTPUT_VARIABLE rendered
                  ERROR_VARIABLE complaints)
  if(NOT status EQUAL 0 OR NOT complaints STREQUAL "")
    message(FATAL_ERROR "${PAGE} does not render cleanly (status ${status}):\n${complaints}")
  endif()
endforeach()
