# Runs the include rule on the broken tree beside this file and checks that it fails with
# exactly these findings: each way round the rule, and nothing the rule allows.
#     cmake -DRULE=<scripts/check_includes.cmake> -P tests/include_rule/expect_findings.cmake
cmake_minimum_required(VERSION 3.25)

set(_expected
    "/low/angled.h: #include <high/high.h> is in module high, which low does not link"
    "/low/deep/climbs.h: #include \"../../high/high.h\" is in module high, which low does not link"
    "/low/deep/reaches_up.h: #include \"high/high.h\" is in module high, which low does not link"
    "/low/dotdot.h: #include \"low/../high/high.h\" is in module high, which low does not link"
    "/low/dotdot.h: #include <low/../high/high.h> is in module high, which low does not link"
    "/low/spaced.h: #  include \"high/high.h\" is in module high, which low does not link"
    "/low/spaced.h:   # include \"high/high.h\" is in module high, which low does not link"
    "/low/uses_shell.h: #include \"shell/bridge.h\" is in the shell, which no module may include")

get_filename_component(_here "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -DTOP=${_here}/broken -P ${RULE}
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(_rc EQUAL 0)
    message(FATAL_ERROR "the include rule passed the broken tree:\n${_out}")
endif()
foreach(_line ${_expected})
    string(FIND "${_out}" "${_line}" _at)
    if(_at EQUAL -1)
        message(FATAL_ERROR "not found: ${_line}\nin:\n${_out}")
    endif()
endforeach()
string(REGEX MATCHALL "is in (module|the shell)" _found "${_out}")
list(LENGTH _found _n)
list(LENGTH _expected _want)
if(NOT _n EQUAL _want)
    message(FATAL_ERROR "${_n} findings, not ${_want}:\n${_out}")
endif()
