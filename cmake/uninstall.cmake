# uninstall.cmake - removes the files that an install listed in its manifest,
# and nothing else (directories stay):
#   [DESTDIR=D] cmake -DMANIFEST=BUILD/install_manifest.txt -P cmake/uninstall.cmake
# The manifest names the files without $DESTDIR; give the DESTDIR that the
# install had. When none of the files is there, it says so and fails.
if(NOT DEFINED MANIFEST)
  message(FATAL_ERROR "uninstall: name the manifest: -DMANIFEST=BUILD/install_manifest.txt")
endif()
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "uninstall: ${MANIFEST} is not there: nothing was installed from this build")
endif()

file(STRINGS "${MANIFEST}" installed)
set(removed 0)
foreach(file IN LISTS installed)
  set(path "$ENV{DESTDIR}${file}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
      message(FATAL_ERROR "uninstall: cannot remove ${path}")
    endif()
    math(EXPR removed "${removed} + 1")
  else()
    message(STATUS "Not there: ${path}")
  endif()
endforeach()
if(installed AND removed EQUAL 0)
  message(FATAL_ERROR "uninstall: none of the installed files is there (DESTDIR \"$ENV{DESTDIR}\")")
endif()
