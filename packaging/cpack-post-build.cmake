# Run by CPack once the packages are made: the -dbgsym packages are mended
# (repack-dbgsym.sh), with the time stamps of the build (SOURCE_DATE_EPOCH),
# else of the release date.
set(ddebs)
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(file MATCHES "\\.ddeb$")
    list(APPEND ddebs ${file})
  endif()
endforeach()
if(NOT ddebs)
  return()
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_BREVON_RELEASE_EPOCH})
endif()
set(ENV{BREVON_SOURCE_PACKAGE} ${CPACK_DEBIAN_PACKAGE_SOURCE})
execute_process(COMMAND ${CPACK_BREVON_REPACK_DBGSYM} ${ddebs} COMMAND_ERROR_IS_FATAL ANY)
