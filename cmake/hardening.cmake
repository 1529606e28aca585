# The flags distributions build their packages with (Debian's dpkg-buildflags
# with hardening=+all, Fedora's redhat-rpm-config): the programs read
# untrusted files. Bind-now comes from the frame library, which needs it for the
# small stack whatever this option says. The sanitizer and fuzzing builds
# keep their own instrumentation instead, and the page has no such flags.
option(FILTER_HARDENING "Build with the hardening flags of distributions' packages" ON)
if(NOT FILTER_HARDENING OR FILTER_SANITIZE OR FILTER_SANITIZE_THREAD OR FILTER_FUZZ OR FILTER_WEB)
  return()
endif()

if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
  # -fPIE in the static libraries too: every one ends up in an executable,
  # and -fPIC (CMake's POSITION_INDEPENDENT_CODE) would keep the kernels'
  # global functions from being inlined, as they could be interposed.
  add_compile_options(-fPIE -fstack-protector-strong)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie> LINKER:-z,relro)
elseif(WIN32)
  # mingw-w64's linker marks the .exe files for ASLR (high entropy) and DEP
  # by default; said here all the same. The stack protector and the checked
  # copies come from libssp, linked statically like the rest of the runtime.
  add_compile_options(-fstack-protector-strong)
  add_link_options(-fstack-protector-strong LINKER:--dynamicbase LINKER:--high-entropy-va
                   LINKER:--nxcompat)
else()
  return()
endif()

# Checked copies and formats; they need the optimiser, so not in Debug. A
# packager's own choice in CMAKE_CXX_FLAGS stands; a compiler that defines it
# by default (Ubuntu's) is overridden without a redefinition warning.
if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
