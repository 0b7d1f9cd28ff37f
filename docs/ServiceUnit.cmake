# Run when installing (install(SCRIPT) in this folder's CMakeLists.txt):
# writes HVK_UNIT_OUT from HVK_UNIT_IN with the absolute program and
# configuration directories of this install's CMAKE_INSTALL_PREFIX, computed
# from HVK_UNIT_BINDIR and HVK_UNIT_SYSCONFDIR as GNUInstallDirs computes its
# CMAKE_INSTALL_FULL_* values (CMake has removed the prefix's trailing slash).
set(prefix "${CMAKE_INSTALL_PREFIX}")

if(IS_ABSOLUTE "${HVK_UNIT_BINDIR}")
  set(CMAKE_INSTALL_FULL_BINDIR "${HVK_UNIT_BINDIR}")
else()
  set(CMAKE_INSTALL_FULL_BINDIR "${prefix}/${HVK_UNIT_BINDIR}")
endif()

if(IS_ABSOLUTE "${HVK_UNIT_SYSCONFDIR}")
  set(CMAKE_INSTALL_FULL_SYSCONFDIR "${HVK_UNIT_SYSCONFDIR}")
elseif(prefix STREQUAL "/usr")
  set(CMAKE_INSTALL_FULL_SYSCONFDIR "/${HVK_UNIT_SYSCONFDIR}")
elseif(prefix MATCHES "^/opt/(.+)$")
  set(CMAKE_INSTALL_FULL_SYSCONFDIR "/${HVK_UNIT_SYSCONFDIR}/${CMAKE_MATCH_1}")
else()
  set(CMAKE_INSTALL_FULL_SYSCONFDIR "${prefix}/${HVK_UNIT_SYSCONFDIR}")
endif()

configure_file("${HVK_UNIT_IN}" "${HVK_UNIT_OUT}" @ONLY)
