# Removes exactly the paths of an install manifest, below $DESTDIR as at
# install time. Directories stay: others may have put files into them.
# Usage: cmake -DMANIFEST=build/install_manifest.txt -P cmake/uninstall.cmake
if(NOT DEFINED MANIFEST OR NOT EXISTS "${MANIFEST}")
    message(FATAL_ERROR "No install manifest at '${MANIFEST}': nothing was installed from this build")
endif()

file(STRINGS "${MANIFEST}" installed_paths)
set(failed FALSE)
foreach(path IN LISTS installed_paths)
    set(path "$ENV{DESTDIR}${path}")
    # A dangling link does not EXIST, but it was installed all the same.
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
        message(STATUS "Removing: ${path}")
        file(REMOVE "${path}")
        if(IS_SYMLINK "${path}" OR EXISTS "${path}")
            message(SEND_ERROR "Cannot remove ${path}")
            set(failed TRUE)
        endif()
    else()
        message(STATUS "Not installed: ${path}")
    endif()
endforeach()
if(failed)
    message(FATAL_ERROR "Some installed files could not be removed")
endif()
