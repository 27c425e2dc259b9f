# Read by CPack when it makes the Debian package (CPACK_PROJECT_CONFIG_FILE), not when the build
# is configured: finding the packages asks dpkg six times, which an ordinary build does not need.
#
# JUCE opens the X11 libraries with dlopen, where dpkg-shlibdeps cannot see them: their
# packages are looked up from the library names that JUCE opens (libXss is optional) and
# become the package's Depends. The generated settings file sets VELMIR_DPKG_QUERY and
# VELMIR_LIBRARY_ARCHITECTURE before it includes this one.

set (velmirLoadedLibraries libX11.so.6 libXext.so.6 libXcursor.so.1 libXinerama.so.1 libXrender.so.1 libXrandr.so.2)
set (velmirLoadedPackages "")

foreach (library IN LISTS velmirLoadedLibraries)
    execute_process (COMMAND "${VELMIR_DPKG_QUERY}" --search "*/${VELMIR_LIBRARY_ARCHITECTURE}/${library}"
                     OUTPUT_VARIABLE owner RESULT_VARIABLE failed ERROR_QUIET)
    string (REGEX MATCH "^[^:]+" owner "${owner}")

    if (failed OR owner STREQUAL "")
        message (FATAL_ERROR "No installed package holds ${library} for ${VELMIR_LIBRARY_ARCHITECTURE}, which the application loads at run time")
    endif()

    list (APPEND velmirLoadedPackages "${owner}")
endforeach()

list (REMOVE_DUPLICATES velmirLoadedPackages)
list (JOIN velmirLoadedPackages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
