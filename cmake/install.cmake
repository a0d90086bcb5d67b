# Install layout: PREFIX/ombrix with PREFIX/config/ beside it (the program
# looks for its shutter files beside itself), and a .deb of the same that
# leaves an existing config/ as it is.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/ombrix CACHE PATH "Install prefix" FORCE)
endif()

install(TARGETS ombrix ombrix-verif RUNTIME DESTINATION . COMPONENT program)
# The units, their one sandbox written into each (systemd-analyze security
# reads a unit file alone).
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/packaging/sandbox.conf OMBRIX_SANDBOX)
foreach(unit ombrix-hub ombrix-auto)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${unit}.service text)
  string(REPLACE "@SANDBOX@" "${OMBRIX_SANDBOX}" text "${text}")
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/units/${unit}.service CONTENT "${text}" @ONLY)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/sandbox.conf
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/ombrix-hub.service ${CMAKE_CURRENT_SOURCE_DIR}/packaging/ombrix-auto.service)
# Real-time priority and locked memory for the length of a pulse train, and
# nothing else: the two capabilities, permitted only (the programs raise them
# around a train themselves). Needs root; otherwise says how.
install(CODE [[
  find_program(OMBRIX_SETCAP setcap PATHS /usr/sbin /sbin)
  foreach(prog ombrix ombrix-verif)
    set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${prog}")
    set(rc 1)
    if(OMBRIX_SETCAP)
      execute_process(COMMAND ${OMBRIX_SETCAP} cap_sys_nice,cap_ipc_lock+p "${path}"
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(NOT rc EQUAL 0)
      message(STATUS "ombrix : capacités non posées sur ${path} (à faire en root : "
        "setcap cap_sys_nice,cap_ipc_lock+p ${path}, paquet libcap2-bin)")
    endif()
  endforeach()
]] COMPONENT program)
if(OMBRIX_AUTO)
  install(TARGETS ombrix-auto RUNTIME DESTINATION . COMPONENT program)
endif()
# The hub is a package of its own: its libraries (libmicrohttpd's package name
# above all) differ between Debian releases, where ombrix's do not.
if(TARGET ombrix-hub)
  install(TARGETS ombrix-hub RUNTIME DESTINATION . COMPONENT hub)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/units/ombrix-hub.service packaging/hub.toml.example
    DESTINATION share/ombrix COMPONENT hub)
endif()
install(FILES man/ombrix.1 DESTINATION share/man/fr/man1 COMPONENT program)
if(OMBRIX_AUTO)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/units/ombrix-auto.service DESTINATION share/ombrix
    COMPONENT program)
endif()

# What only the Debian packages carry, outside PREFIX (a plain install
# leaves the system alone): the units where systemd reads a package's, the
# hub's configuration as a conffile, the Debian documents, lintian's
# overrides, and the maintainer scripts with systemd's part for each unit.
find_program(OMBRIX_GZIP gzip)
set(pkgdir ${CMAKE_CURRENT_BINARY_DIR}/debian)
function(ombrix_debian pkg component)
  set(out ${pkgdir}/${pkg})
  file(MAKE_DIRECTORY ${out})
  # A build of another version (OMBRIX_VERSION) says so at the top, so that
  # the package's changelog names the version it ships.
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog log)
  string(REGEX MATCH "^ombrix \\(([^)]*)\\)" top "${log}")
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    string(TIMESTAMP when "%a, %d %b %Y %H:%M:%S +0000" UTC)
    string(PREPEND log "ombrix (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
      "  * Version ${PROJECT_VERSION}, construite depuis les sources.\n\n"
      " -- ombrix <ombrix@ombrix.fr>  ${when}\n\n")
  endif()
  file(WRITE ${out}/changelog "${log}")
  if(OMBRIX_GZIP)
    execute_process(COMMAND ${OMBRIX_GZIP} -9nc ${out}/changelog OUTPUT_FILE ${out}/changelog.gz)
  endif()
  install(FILES packaging/copyright ${out}/changelog.gz DESTINATION /usr/share/doc/${pkg}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${pkg}/lintian-overrides overrides)
  if(OMBRIX_STATIC)
    string(APPEND overrides "# Static: one package for every Raspberry Pi OS and Debian release, with\n"
      "# libgpiod linked in (the ARM builds).\n${pkg}: statically-linked-binary *\n")
  endif()
  if(pkg STREQUAL ombrix-hub)
    string(APPEND overrides "${OMBRIX_HUB_BUNDLE_OVERRIDES}") # cmake/bundle.cmake
  endif()
  file(WRITE ${out}/lintian-overrides "${overrides}")
  install(FILES ${out}/lintian-overrides DESTINATION /usr/share/lintian/overrides RENAME ${pkg}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  set(units ${ARGN})
  foreach(script postinst prerm postrm)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${pkg}/${script} text)
    set(part "")
    foreach(unit IN LISTS units)
      file(READ ${CMAKE_CURRENT_SOURCE_DIR}/packaging/systemd/${script} snippet)
      string(REPLACE "@UNIT@" "${unit}.service" snippet "${snippet}")
      string(APPEND part "${snippet}")
      if(script STREQUAL postinst)
        install(FILES ${CMAKE_CURRENT_BINARY_DIR}/units/${unit}.service DESTINATION /usr/lib/systemd/system
          COMPONENT ${component} EXCLUDE_FROM_ALL)
      endif()
    endforeach()
    string(REPLACE "#SYSTEMD#\n" "${part}" text "${text}")
    file(WRITE ${out}/${script} "${text}")
    file(CHMOD ${out}/${script} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endfunction()
file(GLOB OMBRIX_PACKAGING_FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/*/*)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
  ${OMBRIX_PACKAGING_FILES})
if(OMBRIX_AUTO)
  ombrix_debian(ombrix program ombrix-auto)
else()
  ombrix_debian(ombrix program)
endif()
if(TARGET ombrix-hub)
  ombrix_debian(ombrix-hub hub ombrix-hub)
  install(FILES packaging/hub.toml.example DESTINATION /etc/ombrix RENAME hub.toml COMPONENT hub
    EXCLUDE_FROM_ALL)
endif()
# The shutter files' directory is the user's: created empty here, never
# shipped in the package (whose postinst creates it only when missing).
install(DIRECTORY DESTINATION config COMPONENT config)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ombrix)
set(CPACK_PACKAGE_VENDOR ombrix)
set(CPACK_PACKAGE_CONTACT "ombrix <ombrix@ombrix.fr>")
# Each package's synopsis is the first line of its description.
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "volets roulants Somfy RTS et Bubendorff depuis un Raspberry Pi
ombrix émet les trames radio RTS des télécommandes Somfy sur un émetteur
433,42 MHz branché aux GPIO, et commande les volets filaires Bubendorff par
leurs deux fils. Chaque volet est un jeu de fichiers dans /opt/ombrix/config,
utilisable par les membres du groupe gpio depuis un terminal ou cron.
.
Le paquet contient aussi ombrix-verif, qui mesure la précision des
impulsions sur la carte, et ombrix-auto, le service des mouvements
automatiques (soleil ou heure fixe), lancé sous l'utilisateur ombrix.")
# Files outside PREFIX (the units, /etc, /usr/share/doc) land in the
# package's root, not on the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/ombrix)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_STRIP_FILES ON)
# Static programs need no library; the others only the C and C++ runtimes
# (libgpiod and libnova are linked in), which every Debian release has.
if(OMBRIX_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
if(CMAKE_CROSSCOMPILING)
  if(OMBRIX_TARGET STREQUAL armhf)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
endif()
# One package per component: ombrix (the programs, the man page, the
# scheduler's unit) and, where it is built, ombrix-hub beside it; never
# config/.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ombrix)
# setcap, and groupadd/useradd for the ombrix user, for the postinst
# (passwd is not essential: a minimal Debian 13 lacks it).
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "libcap2-bin, passwd")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_CONTROL_EXTRA ${pkgdir}/ombrix/postinst ${pkgdir}/ombrix/prerm
  ${pkgdir}/ombrix/postrm)
if(TARGET ombrix-hub)
  list(APPEND CPACK_COMPONENTS_ALL hub)
  set(CPACK_DEBIAN_HUB_PACKAGE_NAME ombrix-hub)
  set(CPACK_DEBIAN_HUB_DESCRIPTION "volets d'ombrix par MQTT, Home Assistant et page web
ombrix-hub présente chaque volet de /opt/ombrix/config à Home Assistant par
MQTT (découverte automatique), sur une page web pour le téléphone et par
une API REST, avec sa position estimée, les groupes et l'écoute des
télécommandes d'origine (rtl_433).
.
Il tourne en service systemd (ombrix-hub.service) sous l'utilisateur
ombrix, dans un bac à sable, avec /etc/ombrix/hub.toml pour configuration :
tel qu'installé, il attend un mosquitto sur la même carte.")
  set(CPACK_DEBIAN_HUB_PACKAGE_DEPENDS "ombrix (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_HUB_PACKAGE_CONTROL_EXTRA ${pkgdir}/ombrix-hub/postinst ${pkgdir}/ombrix-hub/prerm
    ${pkgdir}/ombrix-hub/postrm ${CMAKE_CURRENT_SOURCE_DIR}/packaging/ombrix-hub/conffiles)
  # Built against another release's libraries (scripts/cross.sh): no
  # dpkg-shlibdeps, which knows only this machine's; the packages that
  # provide the program's libraries in that release, by name, instead.
  set(OMBRIX_HUB_DEPENDS "" CACHE STRING "Depends of the hub package built for another release")
  set(OMBRIX_HUB_RELEASE "" CACHE STRING "Debian release of that package (deb12, deb13)")
  if(OMBRIX_HUB_DEPENDS)
    set(CPACK_DEBIAN_HUB_PACKAGE_SHLIBDEPS OFF)
    string(APPEND CPACK_DEBIAN_HUB_PACKAGE_DEPENDS ", ${OMBRIX_HUB_DEPENDS}")
  endif()
  if(OMBRIX_HUB_RELEASE)
    # One file per release; only the hub is packaged from such a build.
    set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}+${OMBRIX_HUB_RELEASE}")
    set(CPACK_COMPONENTS_ALL hub)
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
