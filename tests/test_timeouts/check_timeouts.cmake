# Fails when a registered test has no bound, or a bound of 0: CTest then lets a hanging test
# run until CI's own limit, and the whole run is lost instead of one test failing. Reads
# what CTest itself will run, so a bound lost in any way (a cached 0, a test added without
# one, a discovery that drops the property) is caught, not only the variables' defaults.
#     cmake -DCTEST=<ctest> -DBUILD=<build tree> -P tests/test_timeouts/check_timeouts.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${CTEST} --test-dir ${BUILD} --show-only=json-v1
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _json ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "ctest --show-only failed (${_rc}):\n${_err}")
endif()
string(JSON _count LENGTH "${_json}" tests)
if(_count EQUAL 0)
    message(FATAL_ERROR "no test is registered in ${BUILD}")
endif()
set(_unbounded "")
math(EXPR _last "${_count} - 1")
foreach(_i RANGE ${_last})
    # One test's object, then its few properties read from that small text alone.
    string(JSON _test GET "${_json}" tests ${_i})
    string(JSON _name GET "${_test}" name)
    set(_timeout "")
    string(JSON _nprops ERROR_VARIABLE _no_props LENGTH "${_test}" properties)
    if(NOT _no_props AND _nprops GREATER 0)
        math(EXPR _plast "${_nprops} - 1")
        foreach(_j RANGE ${_plast})
            string(JSON _pname GET "${_test}" properties ${_j} name)
            if(_pname STREQUAL "TIMEOUT")
                string(JSON _timeout GET "${_test}" properties ${_j} value)
            endif()
        endforeach()
    endif()
    if(_timeout STREQUAL "" OR NOT _timeout GREATER 0)
        string(APPEND _unbounded "\n  ${_name}: TIMEOUT '${_timeout}'")
    endif()
endforeach()
if(_unbounded)
    message(FATAL_ERROR "tests without a positive bound:${_unbounded}")
endif()
message(STATUS "${_count} tests, each with a positive bound")
