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

set(KV_PACKAGE_VERSION "${PROJECT_VERSION}" CACHE STRING
    "Version of the packages that scripts/package makes")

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

# The Debian package's documents: its copyright (uPlot's licence with it), its changelog and a
# manual page per command, compressed as Debian keeps them (gzip -9n: no name, no time).
set(KV_DEB_DOCS ${PROJECT_BINARY_DIR}/deb-docs)
file(MAKE_DIRECTORY ${KV_DEB_DOCS})
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/changelog.in ${KV_DEB_DOCS}/changelog @ONLY)
set(KV_DEB_GZ changelog)
foreach(program ${KV_INSTALL_PROGRAMS})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package/man/${program}.1 ${KV_DEB_DOCS}/${program}.1
                 COPYONLY)
  list(APPEND KV_DEB_GZ ${program}.1)
endforeach()
foreach(doc ${KV_DEB_GZ})
  execute_process(COMMAND gzip -9nf ${doc} WORKING_DIRECTORY ${KV_DEB_DOCS}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/copyright ${KV_DEB_DOCS}/changelog.gz
        DESTINATION /usr/share/doc/korvelta COMPONENT deb-launchers EXCLUDE_FROM_ALL)
foreach(program ${KV_INSTALL_PROGRAMS})
  install(FILES ${KV_DEB_DOCS}/${program}.1.gz DESTINATION /usr/share/man/man1
          COMPONENT deb-launchers EXCLUDE_FROM_ALL)
endforeach()

# ---- Packages ------------------------------------------------------------------------------
# A .tar.gz of the portable layout (one folder, korvelta-<version>-Linux/) and a .deb. Which
# components go in, and where, is chosen per generator in package/config.cmake.
set(CPACK_PACKAGE_NAME korvelta)
set(CPACK_PACKAGE_VENDOR "Korvelta")
set(CPACK_PACKAGE_VERSION ${KV_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sim-racing broadcast tools for ACC and LMU")
# The extended description of the .deb (its synopsis is the summary above).
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Programs for sim-racing broadcasts around the games Assetto Corsa Competizione\n"
    "(ACC) and Le Mans Ultimate (LMU):\n"
    " - korvelta-server streams the live race to an OBS overlay page and a\n"
    "   director's control page, with an automatic director, results and instant\n"
    "   replays; with --pilot it serves the driver's HUD, lap telemetry and coach\n"
    "   pages;\n"
    " - korvelta-rc-bridge is the JSON-lines child process of a race-control\n"
    "   application (telemetry frames, track outline, push-to-talk);\n"
    " - korvelta-livery-sync keeps ACC's liveries in step with the community site,\n"
    "   in its own window (GTK 3 with WebKitGTK) or as a local HTTP service.\n"
    "The programs live under /opt/korvelta with their pages; the commands are in\n"
    "/usr/bin.")
set(CPACK_PACKAGE_CONTACT "Korvelta developers <dev@korvelta.invalid>")
set(CPACK_PACKAGE_FILE_NAME korvelta-${KV_PACKAGE_VERSION}-Linux)
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Debian dependencies are those of the shared libraries the programs link, as
# dpkg-shlibdeps finds them in the built programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# And what the programs call: xdg-open for the browser and the folders, the certificates that
# check the site over https.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, ca-certificates")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package/config.cmake)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)
