# Compiles through ccache when it is installed, so that a fresh clone on a machine that has
# built the updater before (a CI run, a second checkout) reuses the compiled JUCE modules.
#
# The cache lies outside the checkout, in the user's cache directory, and is keyed on paths
# relative to the checkout, so that clones in different folders share it.

option (VELMIR_USE_CCACHE "Compile through ccache when it is installed" ON)

if (NOT VELMIR_USE_CCACHE)
    return()
endif()

find_program (VELMIR_CCACHE_PROGRAM ccache)

if (NOT VELMIR_CCACHE_PROGRAM)
    return()
endif()

if (DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set (velmirDefaultCacheDir "$ENV{XDG_CACHE_HOME}/velmir-tw38-updater/ccache")
elseif (DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
    set (velmirDefaultCacheDir "$ENV{HOME}/.cache/velmir-tw38-updater/ccache")
else()
    set (velmirDefaultCacheDir "/var/cache/velmir-tw38-updater/ccache")
endif()

set (VELMIR_CCACHE_DIR "${velmirDefaultCacheDir}" CACHE PATH "Where ccache keeps the compiled objects")
set (VELMIR_CCACHE_MAXSIZE "4G" CACHE STRING "The size the compiler cache may grow to")

# The launcher is a small script rather than a list of words, because JUCE passes the launcher
# on to the separate build of its helper tool, where a list would be split apart.
# time_macros: JUCE's core records its build date; a cached object keeps the first one.
set (velmirCcacheLauncher "${CMAKE_BINARY_DIR}/ccache-launcher")
file (CONFIGURE OUTPUT "${velmirCcacheLauncher}" @ONLY CONTENT [[#!/bin/sh
export CCACHE_DIR="@VELMIR_CCACHE_DIR@"
export CCACHE_MAXSIZE="@VELMIR_CCACHE_MAXSIZE@"
export CCACHE_BASEDIR="@PROJECT_SOURCE_DIR@"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=time_macros
exec "@VELMIR_CCACHE_PROGRAM@" "$@"
]])
file (CHMOD "${velmirCcacheLauncher}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set (CMAKE_C_COMPILER_LAUNCHER "${velmirCcacheLauncher}")
set (CMAKE_CXX_COMPILER_LAUNCHER "${velmirCcacheLauncher}")

message (STATUS "Compiler cache: ${VELMIR_CCACHE_DIR}")
