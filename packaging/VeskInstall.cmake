# Install rules and the Debian package. `make install` puts the program in ~/.local (PREFIX=
# changes it), `make package` builds build/vesk_<version>_<arch>.deb through CPack.
include(GNUInstallDirs)

# Release builds install stripped programs; a Debug build keeps its symbols.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
endif()

install(TARGETS vesk RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
if(TARGET hux)
  install(TARGETS hux RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The user unit names the installed program by its absolute path, so it is written when the
# install prefix is known: at install time (`cmake --install --prefix`, or CPack's /usr).
# share/systemd/user is on the user manager's search path below ~/.local, /usr/local and /usr.
# Its search path for programs leaves out ~/.local/bin, so the unit names the hux installed
# beside vesk outright.
set(VESK_UNIT_OUT "${PROJECT_BINARY_DIR}/packaging/vesk.service")
if(TARGET hux)
  set(VESK_HUX_ENV "Environment=VESK_HUX=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/hux")
else()
  set(VESK_HUX_ENV "# VESK_HUX: no hux is installed with vesk, so one on the search path is used")
endif()
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/vesk.service.in\" unit)
  string(REPLACE \"@VESK_HUX_ENV@\" \"${VESK_HUX_ENV}\" unit \"\${unit}\")
  string(REPLACE \"@VESK_BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
  string(REPLACE \"@VESK_DOCDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\" unit \"\${unit}\")
  file(WRITE \"${VESK_UNIT_OUT}\" \"\${unit}\")
")
install(FILES "${VESK_UNIT_OUT}" DESTINATION "${CMAKE_INSTALL_DATADIR}/systemd/user")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Vesk maintainers <vesk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local desktop-assistant back end")
set(CPACK_PACKAGE_DESCRIPTION
    "Vesk answers short questions grounded in the screen, earlier answers and the user's notes.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The runtime libraries the programs really link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_OUTPUT_FILE_PREFIX "${PROJECT_BINARY_DIR}")
include(CPack)

# The programs `make install` and `make package` need, without the tests and benchmarks.
add_custom_target(installed_programs)
add_dependencies(installed_programs vesk)
if(TARGET hux)
  add_dependencies(installed_programs hux)
endif()
