# cmake -DLIBRARY=path -P check_exports.cmake: fails unless the library's dynamic symbol table
# defines exactly the four entry points of an automation library (besides the symbols the linker
# gives every shared object).
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(symbols "")
foreach(line ${lines})
    string(REGEX REPLACE "^.* " "" name "${line}")
    if(NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
        list(APPEND symbols ${name})
    endif()
endforeach()
list(SORT symbols)
set(expected DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer)
if(NOT "${symbols}" STREQUAL "${expected}")
    message(FATAL_ERROR "${LIBRARY} exports ${symbols}; expected exactly ${expected}")
endif()
message(STATUS "${LIBRARY}: exactly the four entry points")
