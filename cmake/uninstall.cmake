# Removes exactly the paths of an install manifest, below $DESTDIR as at
# install time, then the directories the install created (the record next to
# the manifest, see install_dirs.cmake) where they are empty now. Any other
# directory stays, and so does one that others have put files into.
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

# A record from an install under another DESTDIR names other directories.
get_filename_component(build_dir "${MANIFEST}" DIRECTORY)
set(record "${build_dir}/install_manifest_dirs.txt")
if(EXISTS "${record}")
    file(STRINGS "${record}" created_dirs)
    list(POP_FRONT created_dirs header)
    if(NOT header STREQUAL "DESTDIR=$ENV{DESTDIR}")
        set(created_dirs)
    endif()
    # Descending order puts every directory ahead of its parents.
    list(SORT created_dirs ORDER DESCENDING)
    foreach(dir IN LISTS created_dirs)
        set(dir "$ENV{DESTDIR}${dir}")
        if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
            file(GLOB entries LIST_DIRECTORIES true "${dir}/*")
            if(NOT entries)
                message(STATUS "Removing directory: ${dir}")
                file(REMOVE_RECURSE "${dir}")
            endif()
        endif()
    endforeach()
endif()
