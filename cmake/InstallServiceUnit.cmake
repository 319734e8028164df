# Runs at install time: writes the systemd unit with the installed program's path, under the
# prefix of this install. TOVRIN_SERVICE_TEMPLATE is set by the install step before this script.
set(unitFolder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
message(STATUS "Installing: ${unitFolder}/tovrin-filter.service")
configure_file("${TOVRIN_SERVICE_TEMPLATE}" "${unitFolder}/tovrin-filter.service" @ONLY)
file(CHMOD "${unitFolder}/tovrin-filter.service" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
