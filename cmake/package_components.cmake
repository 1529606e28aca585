# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE): the .deb
# holds the licence in its copyright file, the other packages as LICENSE.
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 filter_build_dir)
list(GET CPACK_INSTALL_CMAKE_PROJECTS 1 filter_project)
if(CPACK_GENERATOR STREQUAL "DEB")
  set(filter_components Unspecified debian)
else()
  set(filter_components Unspecified licence)
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS "")
foreach(component ${filter_components})
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${filter_build_dir} ${filter_project} ${component} /)
endforeach()
