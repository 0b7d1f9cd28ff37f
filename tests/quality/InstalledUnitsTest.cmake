# cmake -DBUILD=<build tree> -DWORK=<scratch folder> -P InstalledUnitsTest.cmake
#
# Installs the build tree's docs folder (manual page, completion, units)
# twice, as cmake --install does: into a prefix of its own, and for /usr into
# a DESTDIR, as the package is staged. Each time the service must name the
# program and the configuration below that install's prefix, and nothing
# below another one.
file(REMOVE_RECURSE "${WORK}")

function(check_unit unit bindir sysconfdir)
  if(NOT EXISTS "${unit}")
    message(FATAL_ERROR "not installed: ${unit}")
  endif()
  file(READ "${unit}" text)
  foreach(expected
      "ExecStart=${bindir}/hvk-inventory --serve systemd"
      "--tls-cert ${sysconfdir}/hvk-inventory/tls.crt"
      "LoadCredential=tls.key:${sysconfdir}/hvk-inventory/tls.key\n"
      "LoadCredential=auth:${sysconfdir}/hvk-inventory/auth\n"
      "EnvironmentFile=-${sysconfdir}/default/hvk-inventory\n")
    string(FIND "${text}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${unit} lacks \"${expected}\":\n${text}")
    endif()
  endforeach()
  if(text MATCHES "/usr/local|@[A-Z_]+@")
    message(FATAL_ERROR "${unit} names another prefix or an unset value:\n${text}")
  endif()
endfunction()

function(install_docs prefix destdir)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${destdir}
            ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${prefix} -P "${BUILD}/docs/cmake_install.cmake"
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "installing into ${destdir}${prefix} failed:\n${out}")
  endif()
endfunction()

set(prefix "${WORK}/prefix")
install_docs("${prefix}" "")
check_unit("${prefix}/lib/systemd/system/hvk-inventory.service" "${prefix}/bin" "${prefix}/etc")

install_docs(/usr "${WORK}/stage")
check_unit("${WORK}/stage/usr/lib/systemd/system/hvk-inventory.service" /usr/bin /etc)

file(REMOVE_RECURSE "${WORK}")
