# The include rule: a module's sources include only its own headers and those of the modules
# it links in its module.cmake, directly or through them, no module reaches itself through
# its links, and no module includes the shell (a folder whose module.cmake has no
# tarvels_module line: the top, which may include anything). A module's sources are every
# file under its folder, subfolders included, except those under a deeper module's folder.
# Every include form counts: quoted or angled, with any spacing around the `#`, each read as
# the folder it reaches once "." and ".." are collapsed (a quoted one relative to the
# including file, "../x/y.h", when the file is there; "x/../y/z.h" as y); only those that
# name a folder of ours matter. CTest runs it (include_rule):
#     cmake -DTOP=<source folder> -P scripts/check_includes.cmake
cmake_minimum_required(VERSION 3.25)

# The module that holds a folder (relative to src/): the folder's own, or its nearest
# parent's; `(shell)` under the shell; empty when none does (a folder not ours).
function(module_of dir out)
    while(dir)
        if(DEFINED dir_${dir})
            set(${out} ${dir_${dir}} PARENT_SCOPE)
            return()
        endif()
        get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
    set(${out} "" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE _modules ${TOP}/src/*/module.cmake)
foreach(m ${_modules})
    file(READ ${m} _text)
    if(NOT _text MATCHES "tarvels_module\\(([a-z_]+) ([a-z_/]+)")
        # The shell: not a module, so never walked below, but it names what no module
        # may include.
        get_filename_component(_dir "${m}" DIRECTORY)
        file(RELATIVE_PATH _dir ${TOP}/src ${_dir})
        set(dir_${_dir} "(shell)")
        continue()
    endif()
    set(_n ${CMAKE_MATCH_1})
    set(dir_${CMAKE_MATCH_2} ${_n})
    set(src_${_n} ${CMAKE_MATCH_2})
    list(APPEND _names ${_n})
    string(REGEX MATCH "target_link_libraries\\(tarvels_${_n} PUBLIC[^)]*" _links "${_text}")
    string(REGEX MATCHALL "tarvels_[a-z_]+" _deps "${_links}")
    list(TRANSFORM _deps REPLACE "^tarvels_" "")
    list(REMOVE_ITEM _deps ${_n})  # the module's own name in the call
    set(deps_${_n} ${_deps})
endforeach()
foreach(n ${_names})
    set(_reach ${deps_${n}})  # grows as it is walked: every module below n
    set(_i 0)
    list(LENGTH _reach _len)
    while(_i LESS _len)
        list(GET _reach ${_i} _d)
        foreach(_e ${deps_${_d}})
            if(NOT _e IN_LIST _reach)
                list(APPEND _reach ${_e})
            endif()
        endforeach()
        math(EXPR _i "${_i} + 1")
        list(LENGTH _reach _len)
    endwhile()
    if(n IN_LIST _reach)
        message(NOTICE "module ${n} reaches itself through its links: ${_reach}")
        set(_broken TRUE)
    endif()
    file(GLOB_RECURSE _files ${TOP}/src/${src_${n}}/*.h ${TOP}/src/${src_${n}}/*.cpp)
    foreach(f ${_files})
        file(RELATIVE_PATH _rel ${TOP}/src ${f})
        get_filename_component(_rel "${_rel}" DIRECTORY)
        module_of("${_rel}" _owner)
        if(NOT _owner STREQUAL n)
            continue()  # checked with the deeper module that holds it
        endif()
        file(STRINGS ${f} _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*/")
        get_filename_component(_here "${f}" DIRECTORY)
        foreach(_inc ${_includes})
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*" "\\1"
                                 _path "${_inc}")
            # Looked up as the compiler does: a quoted one beside the including file first,
            # when the file is there, else under src/; then "." and ".." are collapsed as the
            # lookup resolves them, so that "x/../y/z.h" counts as the folder y it reaches.
            if(_inc MATCHES "include[ \t]*\"" AND EXISTS "${_here}/${_path}")
                set(_base "${_here}")
            else()
                set(_base "${TOP}/src")
            endif()
            cmake_path(SET _full NORMALIZE "${_base}/${_path}")
            cmake_path(GET _full PARENT_PATH _reached)
            file(RELATIVE_PATH _dir ${TOP}/src ${_reached})
            module_of("${_dir}" _m)
            if(_m STREQUAL "(shell)")
                message(NOTICE "${f}: ${_inc} is in the shell, which no module may include")
                set(_broken TRUE)
            elseif(_m AND NOT _m STREQUAL n AND NOT _m IN_LIST _reach)
                message(NOTICE "${f}: ${_inc} is in module ${_m}, which ${n} does not link")
                set(_broken TRUE)
            endif()
        endforeach()
    endforeach()
endforeach()
# One line per finding above (unwrapped, so that each names its file whole), then fail.
if(_broken)
    message(FATAL_ERROR "the include rule is broken")
endif()
