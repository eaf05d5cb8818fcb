# Install rules and packages: `cmake --install <build> --prefix DIR` lays out the programs the
# way they run on the racing PC, each with its data folders beside it:
#
#   DIR/korvelta-server        DIR/web/       pages of the server
#   DIR/korvelta-rc-bridge
#   DIR/korvelta-livery-sync   DIR/ui/ DIR/assets/   its web interface and icon
#   DIR/tools/                 fake-acc, fake-lmu, shm-writer, fake-site, acc-probe
#
# Components: `runtime` (the programs and their data) and `tools` (the peers we cannot run
# and the diagnostics; a release leaves them out: `--component runtime`). `deb-launchers` is
# only for the Debian package, which puts the layout under /opt/korvelta and the commands in
# /usr/bin. scripts/package makes the packages.

set(KV_PACKAGE_VERSION "1.0.0" CACHE STRING "Version of the packages that scripts/package makes")

# The programs and the data folders each of them finds beside itself. The livery program and
# its folders join the layout once they are in the tree.
set(KV_INSTALL_PROGRAMS korvelta-server korvelta-rc-bridge)
set(KV_INSTALL_DATA web)
if(TARGET korvelta-livery-sync)
  list(APPEND KV_INSTALL_PROGRAMS korvelta-livery-sync)
endif()
foreach(folder ui assets)
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${folder})
    list(APPEND KV_INSTALL_DATA ${folder})
  endif()
endforeach()
set(KV_INSTALL_TOOLS fake-acc fake-lmu shm-writer fake-site acc-probe)

install(TARGETS ${KV_INSTALL_PROGRAMS} RUNTIME DESTINATION . COMPONENT runtime)
foreach(folder ${KV_INSTALL_DATA})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/ DESTINATION ${folder} COMPONENT runtime)
endforeach()
install(TARGETS ${KV_INSTALL_TOOLS} RUNTIME DESTINATION tools COMPONENT tools)

# The Debian package's commands. The server keeps its data in its own folder unless KV_HOME
# names another, and /opt/korvelta is not the user's to write: its command starts it with a
# data folder of the user's own. The other two keep their files under the user's folders
# already and are plain links; each program finds its data beside its real location.
set(KV_DEB_ROOT /opt/korvelta)
set(KV_DEB_LINKS ${PROJECT_BINARY_DIR}/deb-launchers)
file(MAKE_DIRECTORY ${KV_DEB_LINKS})
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/korvelta-server.in
               ${KV_DEB_LINKS}/korvelta-server @ONLY)
install(PROGRAMS ${KV_DEB_LINKS}/korvelta-server DESTINATION /usr/bin COMPONENT deb-launchers
        EXCLUDE_FROM_ALL)
foreach(program ${KV_INSTALL_PROGRAMS})
  if(NOT program STREQUAL "korvelta-server")
    file(CREATE_LINK ${KV_DEB_ROOT}/${program} ${KV_DEB_LINKS}/${program} SYMBOLIC)
    install(FILES ${KV_DEB_LINKS}/${program} DESTINATION /usr/bin COMPONENT deb-launchers
            EXCLUDE_FROM_ALL)
  endif()
endforeach()

# ---- Packages ------------------------------------------------------------------------------
# A .tar.gz of the portable layout (one folder, korvelta-<version>-Linux/) and a .deb. Which
# components go in, and where, is chosen per generator in package/config.cmake.
set(CPACK_PACKAGE_NAME korvelta)
set(CPACK_PACKAGE_VENDOR "Korvelta")
set(CPACK_PACKAGE_VERSION ${KV_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Sim-racing broadcast programs for ACC and LMU: overlay server, race-control bridge")
set(CPACK_PACKAGE_CONTACT "Korvelta developers <dev@korvelta.invalid>")
set(CPACK_PACKAGE_FILE_NAME korvelta-${KV_PACKAGE_VERSION}-Linux)
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Debian dependencies are those of the shared libraries the programs link, as
# dpkg-shlibdeps finds them in the built programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package/config.cmake)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)
