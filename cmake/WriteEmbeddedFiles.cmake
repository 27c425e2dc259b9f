# Writes the header and the source of velmirAddEmbeddedFiles (EmbeddedFiles.cmake).
# Run as: cmake -DNAMESPACE=ns -DHEADER=path.h -DSOURCE=path.cpp -DINPUTS=a|b -P WriteEmbeddedFiles.cmake
cmake_minimum_required (VERSION 3.22)

foreach (variable NAMESPACE HEADER SOURCE INPUTS)
    if (NOT DEFINED ${variable})
        message (FATAL_ERROR "WriteEmbeddedFiles: ${variable} is not given")
    endif()
endforeach()

string (REPLACE "|" ";" inputs "${INPUTS}")
get_filename_component (headerName "${HEADER}" NAME)

# CMake's regular expressions have no {16}.
string (REPEAT "0x..," 16 sixteenBytes)

set (declarations "")
set (definitions "")
set (names "")

foreach (input IN LISTS inputs)
    get_filename_component (fileName "${input}" NAME)
    string (REPLACE "." "_" name "${fileName}")
    string (REGEX REPLACE "[^A-Za-z0-9_]" "" name "${name}")

    if (name MATCHES "^[0-9]")
        set (name "_${name}")
    endif()

    if (name IN_LIST names)
        message (FATAL_ERROR "WriteEmbeddedFiles: two files give the name ${name}")
    endif()

    list (APPEND names "${name}")

    file (SIZE "${input}" size)
    file (READ "${input}" bytes HEX)
    # Sixteen bytes to a line; the data ends with a zero that the size does not count, so that
    # a text file can be read as a C string.
    string (REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
    string (REGEX REPLACE "(${sixteenBytes})" "\\1\n        " bytes "${bytes}")

    string (APPEND declarations "    extern const char* const ${name};\n    constexpr int ${name}Size = ${size};\n\n")
    string (APPEND definitions
        "    static const unsigned char ${name}Data[] =\n    {\n        ${bytes}0x00\n    };\n\n"
        "    const char* const ${name} = reinterpret_cast<const char*> (${name}Data);\n\n")
endforeach()

set (header "// Written by WriteEmbeddedFiles.cmake at build time: do not edit.\n#pragma once\n\nnamespace ${NAMESPACE}\n{\n${declarations}}\n")
set (source "// Written by WriteEmbeddedFiles.cmake at build time: do not edit.\n#include \"${headerName}\"\n\nnamespace ${NAMESPACE}\n{\n${definitions}}\n")

file (WRITE "${HEADER}" "${header}")
file (WRITE "${SOURCE}" "${source}")
