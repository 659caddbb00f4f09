# What `cmake --install` puts where, and the Debian package CPack makes from the same rules.
# Included at the end of the top CMakeLists.txt, when every program target is known.

include(GNUInstallDirs)

set(ADLOG_PACKAGE_MAINTAINER "adlog maintainers <maintainers@example.org>"
    CACHE STRING "Maintainer named in the Debian package and its changelog")

# The user-facing programs that this build has; one added later is picked up by adding its name.
set(ADLOG_INSTALLED_PROGRAMS "")
foreach(program adlog adlog-view adlog-convert adlog-info adlog-latency adlog-record)
  if(TARGET ${program})
    list(APPEND ADLOG_INSTALLED_PROGRAMS ${program})
  endif()
endforeach()

install(TARGETS ${ADLOG_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The simulated board, where the programs' run path looks first (see ADLOG_DRIVER_INSTALL_DIR).
install(TARGETS bremlo
        LIBRARY DESTINATION ${ADLOG_DRIVER_INSTALL_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Menu entries and their icon, for the window programs this build has.
set(adlog_has_window_program OFF)
foreach(program adlog adlog-view)
  if(TARGET ${program})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/${program}.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    set(adlog_has_window_program ON)
  endif()
endforeach()
if(adlog_has_window_program)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/adlog.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
# The log types the viewer's menu entry declares that the shared MIME database lacks.
if(TARGET adlog-view)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/adlog-mime.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME adlog.xml)
endif()

# The group adlog's real-time rights, a configuration file an administrator may edit: in /etc
# for an installation under /usr (the package, whose conffiles name it), else under the prefix.
# Decided when installing, since CPack and `cmake --install --prefix` install the same build.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(adlog_limits_dir /etc/security/limits.d)
  else()
    set(adlog_limits_dir \"\${CMAKE_INSTALL_PREFIX}/etc/security/limits.d\")
  endif()
  file(INSTALL DESTINATION \"\${adlog_limits_dir}\" TYPE FILE RENAME adlog.conf
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${PROJECT_SOURCE_DIR}/packaging/adlog-limits.conf\")
")

# Man pages, compressed as Debian wants them (-n: no name or time stamp inside).
file(GLOB adlog_man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.1)
set(adlog_compressed_pages "")
foreach(page ${adlog_man_pages})
  get_filename_component(name ${page} NAME)
  set(compressed ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND sh -c "gzip -9nc \"$1\" >\"$2\"" sh ${page} ${compressed}
                     DEPENDS ${page}
                     VERBATIM)
  list(APPEND adlog_compressed_pages ${compressed})
endforeach()

# Debian's changelog, dated at configure time (or SOURCE_DATE_EPOCH, for reproducible builds).
string(TIMESTAMP ADLOG_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
               ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                   COMMAND sh -c "gzip -9nc \"$1\" >\"$2\"" sh ${CMAKE_BINARY_DIR}/packaging/changelog
                           ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                   DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
                   VERBATIM)
# The README as installed, its paths pointing at the installed programs and documents (the
# package's: under /usr).
set(ADLOG_INSTALLED_DOCDIR /usr/${CMAKE_INSTALL_DOCDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/installed-readme.sed.in
               ${CMAKE_BINARY_DIR}/packaging/installed-readme.sed @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/README.md
                   COMMAND sh -c "sed -f \"$1\" \"$2\" >\"$3\"" sh
                           ${CMAKE_BINARY_DIR}/packaging/installed-readme.sed
                           ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_BINARY_DIR}/packaging/README.md
                   DEPENDS ${PROJECT_SOURCE_DIR}/README.md
                           ${CMAKE_BINARY_DIR}/packaging/installed-readme.sed
                   VERBATIM)
add_custom_target(adlog_install_files ALL
                  DEPENDS ${adlog_compressed_pages} ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                          ${CMAKE_BINARY_DIR}/packaging/README.md)

install(FILES ${adlog_compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/README.md ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB adlog_guides CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${adlog_guides} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The live stream's receiver, which its guide describes.
install(FILES ${PROJECT_SOURCE_DIR}/docs/adlog_stream.py DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/boardsim/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME simulated-board.md)
# The command port's client, for scripts to copy or import.
install(FILES ${PROJECT_SOURCE_DIR}/docs/adlog_port.py DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: `cpack -G DEB` in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME adlog)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ADLOG_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "records analog data from a data-acquisition board to a disk file")
# Debian shows these lines as they are, each under 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "A window program that records analog-to-digital data from a"
  "data-acquisition board to a disk file, continuously, for as long as it"
  "runs: pick the board, input range, channels, speed per channel and log"
  "format, press Go, and Stop when done. Companion tools convert, inspect"
  "and view the logs."
  "."
  "A simulated board is installed as the default driver, so everything can"
  "be tried without hardware; a driver for a real board with the same"
  "interface replaces it. Members of the group adlog, which the package"
  "creates, record at real-time priority.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Staged through DESTDIR with the prefix /usr itself, so that the limits file lands in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries the programs link to are found by dpkg-shlibdeps. Listed by hand only what it
# cannot see: groupadd for the post-installation script, and Qt's platform plugins, which Qt
# loads at run time (without them a window program cannot start).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(adlog_package_depends passwd)
if(adlog_has_window_program)
  list(APPEND adlog_package_depends qt6-qpa-plugins)
endif()
list(JOIN adlog_package_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
                                      ${PROJECT_SOURCE_DIR}/packaging/debian/preinst
                                      ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
                                      ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
