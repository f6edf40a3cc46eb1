# Writes OUTPUT, the package's modules.js: each WebAssembly module of MODULES
# (casefold-KERNEL.wasm) as a base64 string named after its kernel, and the
# library's VERSION.
set(text "// Made by the build: the WebAssembly modules, base64, and the library's version.\n")
string(APPEND text "export const version = \"${VERSION}\";\n")
foreach(module IN LISTS MODULES)
    get_filename_component(name ${module} NAME_WE)
    string(REGEX REPLACE "^casefold-" "" kernel ${name})
    execute_process(COMMAND ${BASE64} -w0 ${module} OUTPUT_VARIABLE encoded RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "base64 could not read ${module}")
    endif()
    string(APPEND text "export const ${kernel} = \"${encoded}\";\n")
endforeach()
file(WRITE ${OUTPUT}.new "${text}")
file(RENAME ${OUTPUT}.new ${OUTPUT})
