# Install layout: PREFIX/ombrix with PREFIX/config/ beside it (the program
# looks for its shutter files beside itself), and a .deb of the same that
# leaves an existing config/ as it is.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/ombrix CACHE PATH "Install prefix" FORCE)
endif()

install(TARGETS ombrix ombrix-verif RUNTIME DESTINATION . COMPONENT program)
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
  install(FILES packaging/ombrix-hub.service packaging/hub.toml.example DESTINATION share/ombrix
    COMPONENT hub)
endif()
install(FILES man/ombrix.1 DESTINATION share/man/fr/man1 COMPONENT program)
install(FILES packaging/ombrix-auto.service DESTINATION share/ombrix COMPONENT program)
# The shutter files' directory is the user's: created empty here, never
# shipped in the package (whose postinst creates it only when missing).
install(DIRECTORY DESTINATION config COMPONENT config)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ombrix)
set(CPACK_PACKAGE_VENDOR ombrix)
set(CPACK_PACKAGE_CONTACT "ombrix <ombrix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "volets roulants Somfy RTS et Bubendorff depuis un Raspberry Pi")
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
# setcap, for the postinst.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS libcap2-bin)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
if(TARGET ombrix-hub)
  list(APPEND CPACK_COMPONENTS_ALL hub)
  set(CPACK_DEBIAN_HUB_PACKAGE_NAME ombrix-hub)
  set(CPACK_DEBIAN_HUB_DESCRIPTION "ombrix-hub : volets d'ombrix par MQTT, Home Assistant et page web")
  set(CPACK_DEBIAN_HUB_PACKAGE_DEPENDS "ombrix (= ${PROJECT_VERSION})")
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
