# casefold --version from a build whose copyright line does not fit: status 0,
# the version line whole, the text cut off at the buffer's size and ended by
# a newline.
execute_process(COMMAND ${PROGRAM} --version RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
string(LENGTH "${output}" length)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "--version gave status ${status}, standard error: ${errors}")
endif()
if(NOT output MATCHES "^casefold [0-9]+\\.[0-9]+\\.[0-9]+\nCopyright \\(c\\) A long copyright holder's name, .*\n$"
   OR length GREATER 256)
    message(FATAL_ERROR "--version printed ${length} bytes:\n${output}")
endif()
