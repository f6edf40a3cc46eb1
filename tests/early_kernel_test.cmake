# The kernel the library picks when first called before main (EARLY, a
# program that prints it) must be the one it picks when first called in
# main (LATE, casefold_print_kernel).
foreach(program EARLY LATE)
    execute_process(COMMAND "${${program}}" OUTPUT_VARIABLE kernel_${program} RESULT_VARIABLE result
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${${program}} failed: ${result}")
    endif()
endforeach()
if(NOT kernel_EARLY STREQUAL kernel_LATE)
    message(FATAL_ERROR "the library picked the ${kernel_EARLY} kernel when first called before main, "
                        "${kernel_LATE} when first called in main")
endif()
message(STATUS "the ${kernel_EARLY} kernel, before main as in main")
