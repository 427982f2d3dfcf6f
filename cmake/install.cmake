# Installation: the four programs, the invocation-name links, the manual
# pages, the message catalogs, the bash completion, the JSON Schema of
# --json and the license. `cmake --install`
# records every path in install_manifest.txt, and the directories it had to
# create in install_manifest_dirs.txt; the uninstall target reads both.
include(GNUInstallDirs)

option(RUVO_LZMA_LINKS "Install the lzma, unlzma and lzcat links to ruvo" ON)
set(RUVO_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    CACHE STRING "Directory of bash completions, relative to the prefix unless absolute")

# Catalogs go where the programs look for them. A locale directory under the
# configured prefix is installed relative to it, so that a staged install
# (--prefix, DESTDIR) moves it along with everything else.
cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${RUVO_LOCALEDIR}" NORMALIZE ruvo_localedir_in_prefix)
if(ruvo_localedir_in_prefix)
    cmake_path(RELATIVE_PATH RUVO_LOCALEDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
               OUTPUT_VARIABLE ruvo_locale_destination)
else()
    set(ruvo_locale_destination "${RUVO_LOCALEDIR}")
endif()
file(GLOB ruvo_po_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/po/*.po)

# Which directories did not exist is only known before the first file goes
# in, so this comes ahead of every other install rule, with the destinations
# they use.
set(ruvo_install_destinations ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1
    ${RUVO_BASH_COMPLETION_DIR} ${CMAKE_INSTALL_DATADIR}/ruvotools ${CMAKE_INSTALL_DOCDIR})
foreach(po ${ruvo_po_files})
    get_filename_component(lang ${po} NAME_WE)
    list(APPEND ruvo_install_destinations ${ruvo_locale_destination}/${lang}/LC_MESSAGES)
endforeach()
install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/install_dirs.cmake\")
ruvo_dirs_before(\"${ruvo_install_destinations}\")")

install(TARGETS ruvo hdrpeek mincat oldcat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(ruvo_link_names unruvo ruvocat)
if(RUVO_LZMA_LINKS)
    list(APPEND ruvo_link_names lzma unlzma lzcat)
endif()

# Links are made here in the build tree and installed as links, so that the
# manifest lists them like any other file.
set(ruvo_link_dir ${PROJECT_BINARY_DIR}/install-links)
file(REMOVE_RECURSE ${ruvo_link_dir})
file(MAKE_DIRECTORY ${ruvo_link_dir}/bin ${ruvo_link_dir}/man ${ruvo_link_dir}/completion)
function(ruvo_install_link target link_name subdir destination)
    file(CREATE_LINK ${target} ${ruvo_link_dir}/${subdir}/${link_name} SYMBOLIC)
    install(FILES ${ruvo_link_dir}/${subdir}/${link_name} DESTINATION ${destination})
endfunction()

foreach(name ${ruvo_link_names})
    ruvo_install_link(ruvo ${name} bin ${CMAKE_INSTALL_BINDIR})
    ruvo_install_link(ruvo.1 ${name}.1 man ${CMAKE_INSTALL_MANDIR}/man1)
    ruvo_install_link(ruvo ${name} completion ${RUVO_BASH_COMPLETION_DIR})
endforeach()

# Manual pages carry the version, the two addresses of the help texts, the
# locale directory and where the schema is. Where the lzma, unlzma and lzcat
# links are not installed, their names leave the page too: the NAME line
# takes them from RUVO_MAN_LZMA_NAMES, and the lines between the markers
# '.\" lzma-links begin' and '.\" lzma-links end' are dropped (the markers
# themselves always are).
set(RUVO_VERSION ${PROJECT_VERSION})
set(RUVO_SCHEMADIR ${CMAKE_INSTALL_FULL_DATADIR}/ruvotools)
if(RUVO_LZMA_LINKS)
    set(RUVO_MAN_LZMA_NAMES ", lzma, unlzma, lzcat")
else()
    set(RUVO_MAN_LZMA_NAMES "")
endif()

function(ruvo_configure_page source destination)
    file(READ ${source} text)
    # A marker is a line of its own, found with the newline ahead of it,
    # which goes with it; the newline that ends it stays.
    set(begin "\n.\\\" lzma-links begin")
    set(end "\n.\\\" lzma-links end")
    string(LENGTH "${begin}" begin_length)
    string(LENGTH "${end}" end_length)
    set(page "")
    while(TRUE)
        string(FIND "${text}" "${begin}" start)
        if(start EQUAL -1)
            break()
        endif()
        string(SUBSTRING "${text}" 0 ${start} head)
        string(APPEND page "${head}")
        math(EXPR start "${start} + ${begin_length}")
        string(SUBSTRING "${text}" ${start} -1 text)
        string(FIND "${text}" "${end}" stop)
        string(FIND "${text}" "${begin}" next)
        if(stop EQUAL -1 OR (NOT next EQUAL -1 AND next LESS stop))
            message(FATAL_ERROR "${source}: an lzma-links block without its end")
        endif()
        if(RUVO_LZMA_LINKS)
            string(SUBSTRING "${text}" 0 ${stop} block)
            string(APPEND page "${block}")
        endif()
        math(EXPR stop "${stop} + ${end_length}")
        string(SUBSTRING "${text}" ${stop} -1 text)
    endwhile()
    string(APPEND page "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(CONFIGURE OUTPUT ${destination} CONTENT "${page}" @ONLY)
endfunction()

foreach(page ruvo.1 hdrpeek.1 mincat.1)
    ruvo_configure_page(${PROJECT_SOURCE_DIR}/man/${page}.in ${PROJECT_BINARY_DIR}/man/${page})
    install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
ruvo_install_link(mincat.1 oldcat.1 man ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/completion/ruvo DESTINATION ${RUVO_BASH_COMPLETION_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/ruvo-json.schema.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ruvotools)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

find_program(RUVO_MSGFMT msgfmt)
if(ruvo_po_files AND NOT RUVO_MSGFMT)
    message(WARNING "msgfmt not found (package gettext): the translations are not built")
elseif(ruvo_po_files)
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/po)
    set(ruvo_mo_files)
    foreach(po ${ruvo_po_files})
        get_filename_component(lang ${po} NAME_WE)
        set(mo ${PROJECT_BINARY_DIR}/po/${lang}.gmo)
        add_custom_command(OUTPUT ${mo}
                           COMMAND ${RUVO_MSGFMT} --check -o ${mo} ${po}
                           DEPENDS ${po}
                           COMMENT "Compiling the ${lang} message catalog"
                           VERBATIM)
        list(APPEND ruvo_mo_files ${mo})
        install(FILES ${mo} DESTINATION ${ruvo_locale_destination}/${lang}/LC_MESSAGES
                RENAME ruvo.mo)
    endforeach()
    add_custom_target(translations ALL DEPENDS ${ruvo_mo_files})
endif()

install(CODE "ruvo_dirs_after(\"${PROJECT_BINARY_DIR}/install_manifest_dirs.txt\")")

add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
            -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
    COMMENT "Removing the installed files"
    VERBATIM)
