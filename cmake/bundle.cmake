# A hub that carries its own libraries and their loader (scripts/cross.sh
# armhf): the directory OMBRIX_HUB_BUNDLE goes to PREFIX/lib, where the
# program's interpreter and search path point.
set(OMBRIX_HUB_BUNDLE "" CACHE PATH "Libraries and loader shipped with ombrix-hub (cross builds)")
if(OMBRIX_HUB_BUNDLE AND TARGET ombrix-hub)
  install(DIRECTORY ${OMBRIX_HUB_BUNDLE}/ DESTINATION lib COMPONENT hub)
  # Its libraries are its own: nothing for dpkg-shlibdeps to look up.
  set(CPACK_DEBIAN_HUB_PACKAGE_SHLIBDEPS OFF)
  set(OMBRIX_HUB_BUNDLE_OVERRIDES [[
# armhf: the hub carries Debian 12's armel libraries, their C library and
# loader in /opt/ombrix/lib, found there by its interpreter and RPATH: one
# package runs on Raspberry Pi OS's ARMv6 armhf (Pi Zero, Pi 1) and on
# Debian's ARMv7 armhf, whose own libraries are ARMv7 and hard-float.
ombrix-hub: embedded-library *
ombrix-hub: missing-dependency-on-libc *
ombrix-hub: custom-library-search-path *
ombrix-hub: shared-library-lacks-prerequisites *
]])
endif()
