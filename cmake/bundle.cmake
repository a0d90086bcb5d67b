# A hub that carries its own libraries and their loader (scripts/cross.sh
# armhf): the directory OMBRIX_HUB_BUNDLE goes to PREFIX/lib, where the
# program's interpreter and search path point.
set(OMBRIX_HUB_BUNDLE "" CACHE PATH "Libraries and loader shipped with ombrix-hub (cross builds)")
if(OMBRIX_HUB_BUNDLE AND TARGET ombrix-hub)
  install(DIRECTORY ${OMBRIX_HUB_BUNDLE}/ DESTINATION lib COMPONENT hub)
  # Its libraries are its own: nothing for dpkg-shlibdeps to look up.
  set(CPACK_DEBIAN_HUB_PACKAGE_SHLIBDEPS OFF)
endif()
