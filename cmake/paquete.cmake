# What the Debian package holds, and how CPack makes it:
#   cd <build folder> && cpack -G DEB        (scripts/paquete.sh does this)
#   /usr/bin/conector                        the program, stripped
#   /usr/lib/systemd/system/forjadex-conector@.service
#                                            the service, one instance per user,
#                                            shipped but never enabled or started
#   /usr/share/man/man1/conector.1.gz        the manual page
#   /usr/share/doc/forjadex-conector/copyright
# The maintainer scripts make a running systemd re-read its units, restart
# the running instances on an upgrade, stop them on a removal and, on a
# purge, drop the links that enabled them. The package never touches
# anyone's configuration folder.
set(FJDX_PAQUETE ${CMAKE_SOURCE_DIR}/paquete)

install(TARGETS conector RUNTIME DESTINATION bin)
install(FILES ${FJDX_PAQUETE}/forjadex-conector@.service DESTINATION lib/systemd/system)

set(FJDX_MAN_GZ ${CMAKE_BINARY_DIR}/conector.1.gz)
add_custom_command(OUTPUT ${FJDX_MAN_GZ}
  COMMAND gzip -9nc ${FJDX_PAQUETE}/conector.1 > ${FJDX_MAN_GZ}
  DEPENDS ${FJDX_PAQUETE}/conector.1 VERBATIM)
add_custom_target(pagina_man ALL DEPENDS ${FJDX_MAN_GZ})
install(FILES ${FJDX_MAN_GZ} DESTINATION share/man/man1)

if(EXISTS ${CMAKE_SOURCE_DIR}/LICENSE)
  set(FJDX_LICENCIA ${CMAKE_SOURCE_DIR}/LICENSE)
else()
  set(FJDX_LICENCIA ${FJDX_PAQUETE}/copyright)
endif()
install(FILES ${FJDX_LICENCIA} DESTINATION share/doc/forjadex-conector RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME forjadex-conector)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Forjadex")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "connects a 3D-printing workshop's printers with its Forjadex site")
set(CPACK_PACKAGE_DESCRIPTION
  "Conector Forjadex is an always-on program for a 3D-printing workshop. It reads\n\
the status of the printers on the local network (Bambu Lab, Prusa, Klipper,\n\
OctoPrint, Creality, Elegoo, Flashforge), keeps it on the workshop's site,\n\
sends phone notifications through ntfy and serves a local control page.\n\
The systemd service forjadex-conector@USER is installed but not enabled.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://forjadex.com")
# Depends: from the shared libraries the program is linked with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time for the service's notifications, so shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsystemd0")
# The browser is opened with xdg-open; a service has no use for it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${FJDX_PAQUETE}/postinst ${FJDX_PAQUETE}/prerm ${FJDX_PAQUETE}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
