# Writes a document as plain text for Windows: a manual page rendered by
# groff (ASCII, no overstriking), anything else as it is; CRLF line ends in
# both, so that every Windows editor shows the lines.
# Usage: cmake -DSOURCE=in -DTARGET=out.txt [-DGROFF=path] -P plain_text.cmake
if(SOURCE MATCHES "\\.[1-9]$")
  if(NOT GROFF)
    message(FATAL_ERROR "groff is needed to render ${SOURCE} as text")
  endif()
  execute_process(COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-u -ww ${SOURCE}
                  RESULT_VARIABLE status OUTPUT_VARIABLE text)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${SOURCE} did not render (status ${status})")
  endif()
else()
  file(READ ${SOURCE} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TARGET} "${text}")
