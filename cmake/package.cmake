# What an operator installs: the program, its systemd unit and defaults file,
# the manual page and the documentation; and the Debian package that carries
# them (scripts/package.sh, or cpack in a normal build tree).
#
# The manual page and the copyright file are made from the built program's own
# usage text and licence, so they cannot drift from it.

set(HALYX_PACKAGE_MAINTAINER "HALYX Proxy maintainers <halyx-proxy@users.noreply.github.com>"
  CACHE STRING "Maintainer field of the Debian package")

set(operator_files_dir ${CMAKE_BINARY_DIR}/operator-files)
set(man_page ${operator_files_dir}/halyx-proxy.8)
set(copyright_file ${operator_files_dir}/copyright)
set(readme_gz ${operator_files_dir}/README.md.gz)
set(changelog_gz ${operator_files_dir}/changelog.gz)
set(man_template ${CMAKE_SOURCE_DIR}/packaging/man/halyx-proxy.8.in)

add_custom_command(OUTPUT ${man_page} ${man_page}.gz
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/make-man-page.sh $<TARGET_FILE:halyx-proxy>
    ${man_template} ${PROJECT_VERSION} ${man_page} ${CMAKE_SOURCE_DIR}
  COMMAND gzip -9nkf ${man_page}
  DEPENDS halyx-proxy ${man_template} ${CMAKE_SOURCE_DIR}/scripts/make-man-page.sh
  COMMENT "Writing the manual page from the usage text"
  VERBATIM)
add_custom_command(OUTPUT ${copyright_file}
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/make-copyright.sh $<TARGET_FILE:halyx-proxy>
    ${copyright_file}
  DEPENDS halyx-proxy ${CMAKE_SOURCE_DIR}/scripts/make-copyright.sh
  COMMENT "Writing the copyright file from the licence"
  VERBATIM)
# Documents as Debian ships them: compressed, with no name or time inside.
foreach(document README.md packaging/debian/changelog)
  get_filename_component(name ${document} NAME)
  add_custom_command(OUTPUT ${operator_files_dir}/${name}.gz
    COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/${document} > ${operator_files_dir}/${name}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/${document})
endforeach()
add_custom_target(operator_files ALL
  DEPENDS ${man_page}.gz ${copyright_file} ${readme_gz} ${changelog_gz})

install(TARGETS halyx-proxy RUNTIME DESTINATION bin)
install(FILES packaging/halyx-proxy.service DESTINATION /lib/systemd/system)
install(FILES packaging/halyx-proxy.default DESTINATION /etc/default RENAME halyx-proxy)
install(FILES ${man_page}.gz DESTINATION share/man/man8)
install(FILES ${copyright_file} ${readme_gz} ${changelog_gz} DESTINATION share/doc/halyx-proxy)

# Packaging installs what the build made; it builds nothing itself.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halyx-proxy)
set(CPACK_PACKAGE_VENDOR "The HALYX Proxy authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SSH-to-TELNET gateway")
# Lines of the long description as the control file shows them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "HALYX Proxy lets people reach TELNET-only hosts (legacy systems,"
  "simulators, bulletin boards, network consoles) with any SSH client. It"
  "admits every SSH login, opens a TELNET connection per session to the"
  "target chosen by the SSH user name, negotiates the TELNET options on the"
  "user's behalf and relays both ways."
  ""
  "Around that it offers read-only session sharing, an escape menu with"
  "TELNET actions, a compressed log file per session, address lists and an"
  "operator console. The package runs it as a hardened systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The home page the usage text names (the package test compares the two).
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/halyx/halyx-proxy")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALYX_PACKAGE_MAINTAINER}")
# The libraries' packages come from dpkg-shlibdeps; adduser makes the user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser (>= 3.130)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
  ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
