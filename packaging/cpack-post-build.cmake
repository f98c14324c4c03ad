# Run by CPack once the packages are made: they are mended (mend-packages.sh
# says how), with the time stamps of the build (SOURCE_DATE_EPOCH), else of
# the release date.
set(packages)
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(file MATCHES "\\.d?deb$")
    list(APPEND packages ${file})
  endif()
endforeach()
if(NOT packages)
  return()
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_BREVON_RELEASE_EPOCH})
endif()
set(ENV{BREVON_SOURCE_PACKAGE} ${CPACK_DEBIAN_PACKAGE_SOURCE})
execute_process(COMMAND ${CPACK_BREVON_MEND_PACKAGES} ${packages} COMMAND_ERROR_IS_FATAL ANY)
