# Files compiled into a program as byte arrays, the way JUCE's BinaryData presents them:
#
#   velmirAddEmbeddedFiles (Target NAMESPACE BinaryData HEADER_NAME BinaryData.h SOURCES a.png b-2.png)
#
# makes the static library Target, whose header declares, for each file, `NAMESPACE::a_png`
# (const char*) and `NAMESPACE::a_pngSize` (int): the file name with '.' as '_' and anything else
# that cannot stand in a C++ name left out. The code is written at build time by
# WriteEmbeddedFiles.cmake, a CMake script, so no helper program has to be built first, and it
# is written again whenever one of the files changes.
set (velmirEmbeddedFilesWriter "${CMAKE_CURRENT_LIST_DIR}/WriteEmbeddedFiles.cmake")

function (velmirAddEmbeddedFiles target)
    cmake_parse_arguments (ARG "" "NAMESPACE;HEADER_NAME" "SOURCES" ${ARGN})

    if (NOT ARG_NAMESPACE OR NOT ARG_HEADER_NAME OR NOT ARG_SOURCES)
        message (FATAL_ERROR "velmirAddEmbeddedFiles: NAMESPACE, HEADER_NAME and SOURCES are needed")
    endif()

    set (outputDir "${CMAKE_CURRENT_BINARY_DIR}/${target}")
    set (header "${outputDir}/${ARG_HEADER_NAME}")
    set (source "${outputDir}/${target}.cpp")

    set (inputs)
    foreach (file IN LISTS ARG_SOURCES)
        get_filename_component (file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        list (APPEND inputs "${file}")
    endforeach()

    # A list cannot pass through a command line as one argument: '|' separates the files.
    string (REPLACE ";" "|" inputArgument "${inputs}")

    list (JOIN ARG_SOURCES ", " sourceNames)

    add_custom_command (OUTPUT "${header}" "${source}"
        COMMAND "${CMAKE_COMMAND}"
            "-DNAMESPACE=${ARG_NAMESPACE}" "-DHEADER=${header}" "-DSOURCE=${source}"
            "-DINPUTS=${inputArgument}"
            -P "${velmirEmbeddedFilesWriter}"
        DEPENDS ${inputs} "${velmirEmbeddedFilesWriter}"
        COMMENT "Embedding ${sourceNames}"
        VERBATIM)

    add_library (${target} STATIC "${source}" "${header}")
    target_include_directories (${target} INTERFACE "${outputDir}")
    target_compile_features (${target} PRIVATE cxx_std_17)
    set_target_properties (${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
