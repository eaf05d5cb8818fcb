# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE of cmake/install.cmake).
# KV_PACKAGE_TOOLS=1 in the environment adds the tools component to both packages.
set(CPACK_COMPONENTS_ALL runtime)
if("$ENV{KV_PACKAGE_TOOLS}" STREQUAL "1")
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
if(CPACK_GENERATOR STREQUAL "DEB")
  # The portable layout under /opt/korvelta, the commands in /usr/bin; no folder of the
  # archive's around them.
  set(CPACK_PACKAGING_INSTALL_PREFIX /opt/korvelta)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  list(APPEND CPACK_COMPONENTS_ALL deb-launchers)
endif()
