# Install rules and packages.
#
# `cmake --install <build>` installs the programs (component `programs`) into bin/ under the
# prefix. On Linux the component `system` adds what a Debian system needs around them: the
# systemd unit, the sysusers.d entry of the service account, the example configuration in
# /etc/tallyport and the files that /usr/share/doc/tallyport must hold. It is left out of a
# plain install (its paths are absolute); the Debian package takes both components.
#
# Packages (run cpack in the build folder):
# - Linux: `cpack -G DEB` makes tallyport_<version>_amd64.deb (scripts/package-deb checks it).
# - Windows: `cpack -G ZIP` makes tallyport-<version>-windows-x64.zip with the programs and the
#   example configuration at its top (scripts/package-windows). The programs are linked
#   statically and need no DLL beyond Windows' own, so the zip holds none.
#
# Included last from the top-level CMakeLists, so that every program's target exists.

include(GNUInstallDirs)

set(tp_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  set(tp_install_bindir .)
else()
  set(tp_install_bindir ${CMAKE_INSTALL_BINDIR})
endif()

install(TARGETS tallyport tlsmint RUNTIME DESTINATION ${tp_install_bindir} COMPONENT programs)
# The configuration checker comes from server/check where that folder is built.
if(TARGET tallyport-check)
  install(TARGETS tallyport-check RUNTIME DESTINATION ${tp_install_bindir} COMPONENT programs)
endif()

set(CPACK_PACKAGE_NAME tallyport)
set(CPACK_PACKAGE_VENDOR "tallyport")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT
    "tallyport maintainers <maintainers@users.noreply.c-seed-0403fca6.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "event-ingest gateway for agents, to OpenSearch and Loki")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)

if(WIN32)
  install(FILES ${tp_packaging_dir}/config.json.example DESTINATION . COMPONENT programs)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tallyport-${PROJECT_VERSION}-windows-x64)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  include(CPack)
  return()
endif()

# The Debian changelog names the version too; the two must agree.
file(STRINGS ${tp_packaging_dir}/linux/changelog tp_changelog_head LIMIT_COUNT 1)
if(NOT tp_changelog_head MATCHES "^tallyport \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/linux/changelog starts with '${tp_changelog_head}', "
                      "not with version ${PROJECT_VERSION}: add its entry")
endif()
# Debian wants the changelog compressed, reproducibly (no name, no time stamp).
set(tp_changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${tp_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9nc ${tp_packaging_dir}/linux/changelog > ${tp_changelog_gz}
  DEPENDS ${tp_packaging_dir}/linux/changelog
  VERBATIM)
add_custom_target(tp_package_files ALL DEPENDS ${tp_changelog_gz})

# /lib/systemd/system rather than /usr/lib: the place Debian 12's systemd packages use.
install(FILES ${tp_packaging_dir}/linux/tallyport.service
        DESTINATION /lib/systemd/system COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${tp_packaging_dir}/linux/sysusers.conf RENAME tallyport.conf
        DESTINATION /usr/lib/sysusers.d COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${tp_packaging_dir}/config.json.example
        DESTINATION /etc/tallyport COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${tp_packaging_dir}/linux/copyright ${tp_changelog_gz}
        DESTINATION /usr/share/doc/tallyport COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${tp_packaging_dir}/linux/lintian-overrides RENAME tallyport
        DESTINATION /usr/share/lintian/overrides COMPONENT system EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL programs system)
# Both components, `system` included although a plain install leaves it out, in one package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# systemd-sysusers makes the service account.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tallyport takes batches of JSON events that agents post over HTTPS with a
per-agent API key, stamps each event with the agent's identity and the ingest
time, and writes the batch to OpenSearch through the bulk API (one index per
day) and, when configured, to Loki. tlsmint makes the self-signed certificate
and key that the server uses and the agents trust.
.
The service tallyport.service runs as the system user tallyport and reads
/etc/tallyport/config.json; it is enabled on installation but starts only once
that file exists.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${tp_packaging_dir}/linux/conffiles
    ${tp_packaging_dir}/linux/postinst
    ${tp_packaging_dir}/linux/prerm
    ${tp_packaging_dir}/linux/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
