# Part of the install script: which directories an install creates, so that
# uninstall.cmake removes those again and never one that was there before.
# The record holds the DESTDIR on its first line, then one directory a line,
# below that DESTDIR as the paths of install_manifest.txt are.

# Notes the destinations, and the parents of theirs, that do not exist yet.
function(ruvo_dirs_before destinations)
    set(missing)
    foreach(dir IN LISTS destinations)
        if(NOT IS_ABSOLUTE "${dir}")
            set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
        endif()
        cmake_path(NORMAL_PATH dir)
        string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
        # DESTDIR itself is the caller's, not part of the install.
        while(NOT dir STREQUAL "/" AND NOT EXISTS "$ENV{DESTDIR}${dir}")
            list(APPEND missing "${dir}")
            cmake_path(GET dir PARENT_PATH dir)
        endwhile()
    endforeach()
    set_property(GLOBAL PROPERTY ruvo_missing_dirs "${missing}")
endfunction()

# Writes the record: those noted that the install did create, and those of
# an earlier record under the same DESTDIR that are still there, since
# installing over an install does not make its directories older than it.
function(ruvo_dirs_after record)
    set(header "DESTDIR=$ENV{DESTDIR}")
    get_property(candidates GLOBAL PROPERTY ruvo_missing_dirs)
    if(EXISTS "${record}")
        file(STRINGS "${record}" earlier)
        list(POP_FRONT earlier earlier_header)
        if(earlier_header STREQUAL header)
            list(APPEND candidates ${earlier})
        endif()
    endif()
    set(content "${header}\n")
    list(REMOVE_DUPLICATES candidates)
    foreach(dir IN LISTS candidates)
        if(IS_DIRECTORY "$ENV{DESTDIR}${dir}")
            string(APPEND content "${dir}\n")
        endif()
    endforeach()
    file(WRITE "${record}" "${content}")
endfunction()
