# The Debian package: what the application installs where, and CPack's DEB generator to pack
# it (scripts/package.sh). The package is built from the ordinary build tree, so making it
# compiles nothing that the build has not compiled already.
#
# Everything installed belongs to the component "updater"; the package holds that component
# alone, so that nothing that JUCE's own CMake files install can slip into it.

if (NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
endif()

# The package is a Debian one; elsewhere the build goes on without it.
find_program (VELMIR_DPKG_QUERY dpkg-query)

if (NOT VELMIR_DPKG_QUERY)
    message (STATUS "No dpkg-query: the Debian package cannot be made here")
    return()
endif()

set (velmirPackageName "velmir-tw38-updater")
set (velmirAppId "com.velmir.TW38Updater")
set (velmirCommandName "velmir-tw38-update")    # the same update from a terminal
set (velmirLinux "${CMAKE_CURRENT_SOURCE_DIR}/packaging/linux")
set (velmirPackageFiles "${CMAKE_CURRENT_BINARY_DIR}/packaging")
set (velmirDocDir "share/doc/${velmirPackageName}")

set (CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Debian wants the changelog and the manual page compressed, without a time stamp inside.
function (velmirGzip source destination)
    set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
    execute_process (COMMAND gzip -9nc "${source}" OUTPUT_FILE "${destination}" RESULT_VARIABLE failed)
    if (failed)
        message (FATAL_ERROR "Could not compress ${source}")
    endif()
endfunction()

file (MAKE_DIRECTORY "${velmirPackageFiles}")
velmirGzip ("${velmirLinux}/changelog" "${velmirPackageFiles}/changelog.Debian.gz")

# The package's version is the project's; the changelog's latest entry must say the same.
file (STRINGS "${velmirLinux}/changelog" velmirChangelogHead LIMIT_COUNT 1)
if (NOT velmirChangelogHead MATCHES "^${velmirPackageName} \\(${PROJECT_VERSION}-[0-9]+\\)")
    message (FATAL_ERROR "packaging/linux/changelog does not begin with version ${PROJECT_VERSION}: ${velmirChangelogHead}")
endif()
string (REGEX REPLACE "^[^(]*\\(${PROJECT_VERSION}-([0-9]+)\\).*" "\\1" velmirPackageRelease "${velmirChangelogHead}")

#===============================================================================
# What is installed, in the places Debian expects.

# Each of the package's commands: a program of the build, renamed to its lower-case command,
# stripped as dh_strip would (when the installation asks for it, as CPack does), and its
# manual page, packaging/linux/COMMAND.1.
function (velmirInstallCommand target command)
    # Relocations resolved at start and then made read-only, as Debian's hardened builds link.
    target_link_options ("${target}" PRIVATE "LINKER:-z,now")

    install (PROGRAMS "$<TARGET_FILE:${target}>"
             DESTINATION bin
             RENAME "${command}"
             COMPONENT updater)

    install (CODE "
        if (CMAKE_INSTALL_DO_STRIP)
            execute_process (COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note --strip-unneeded
                                     \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${command}\"
                             RESULT_VARIABLE failed)
            if (failed)
                message (FATAL_ERROR \"strip failed\")
            endif()
        endif()"
        COMPONENT updater)

    velmirGzip ("${velmirLinux}/${command}.1" "${velmirPackageFiles}/${command}.1.gz")
    install (FILES "${velmirPackageFiles}/${command}.1.gz" DESTINATION share/man/man1 COMPONENT updater)
endfunction()

# The command is lower case; the window keeps the product's name in its title.
velmirInstallCommand (VelmirTW38Updater "${velmirPackageName}")
velmirInstallCommand (VelmirTW38UpdateCommand "${velmirCommandName}")

install (FILES "${velmirLinux}/${velmirAppId}.desktop" DESTINATION share/applications COMPONENT updater)
install (FILES "${velmirLinux}/${velmirAppId}.metainfo.xml" DESTINATION share/metainfo COMPONENT updater)

install (FILES "${CMAKE_CURRENT_SOURCE_DIR}/Resources/icon.svg"
         DESTINATION share/icons/hicolor/scalable/apps
         RENAME "${velmirAppId}.svg"
         COMPONENT updater)

foreach (size 16 22 24 32 48 64 128 256)
    install (FILES "${CMAKE_CURRENT_SOURCE_DIR}/Resources/icon-${size}.png"
             DESTINATION "share/icons/hicolor/${size}x${size}/apps"
             RENAME "${velmirAppId}.png"
             COMPONENT updater)
endforeach()

install (FILES "${velmirLinux}/copyright" "${velmirPackageFiles}/changelog.Debian.gz"
         DESTINATION "${velmirDocDir}"
         COMPONENT updater)
install (FILES "${velmirLinux}/lintian-overrides"
         DESTINATION share/lintian/overrides
         RENAME "${velmirPackageName}"
         COMPONENT updater)

# Where dh_installudev puts packaged rules on Debian 12 (before /usr was merged in packages).
install (FILES "${velmirLinux}/70-velmir-tw38.rules" DESTINATION /lib/udev/rules.d COMPONENT updater)

#===============================================================================
# The package.

set (CPACK_GENERATOR DEB)
set (CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};${PROJECT_NAME};updater;/")
set (CPACK_PACKAGING_INSTALL_PREFIX /usr)
set (CPACK_STRIP_FILES ON)
set (CPACK_PACKAGE_NAME "${velmirPackageName}")
set (CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set (CPACK_PACKAGE_VENDOR VELMIR)
set (CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the VELMIR TW38")
set (CPACK_PACKAGE_DESCRIPTION
     "A one-button desktop application that brings a VELMIR TW38 up to its\n"
     "current firmware: it finds the device, downloads and checks the firmware,\n"
     "sends the device into its boot loader, copies the firmware onto it and\n"
     "watches it restart. Where nothing mounts the boot loader's drive (over\n"
     "ssh, without udisks), the firmware goes in through the boot loader's own\n"
     "USB interface instead.\n"
     "\n"
     "The same update runs from a terminal, without a desktop, as the command\n"
     "velmir-tw38-update (over ssh, for one).\n"
     "\n"
     "The package also gives the user logged in at the computer access to the\n"
     "device's USB serial port and to the RP2040 boot loader's USB device, and\n"
     "the group plugdev access to the latter (a udev rule).")
string (CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})

set (CPACK_DEBIAN_PACKAGE_MAINTAINER "VELMIR <support@velmir.com>")
set (CPACK_DEBIAN_PACKAGE_RELEASE "${velmirPackageRelease}")
set (CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set (CPACK_DEBIAN_PACKAGE_SECTION utils)
set (CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set (CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.velmir.com")
set (CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set (CPACK_DEBIAN_PACKAGE_RECOMMENDS udisks2)
set (CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${velmirLinux}/postinst;${velmirLinux}/postrm")
set (CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The package's architecture is the programs' (arm64 when cross-compiled), named as Debian names it.
execute_process (COMMAND dpkg-architecture --host-type "${CMAKE_LIBRARY_ARCHITECTURE}" --query DEB_HOST_ARCH
                 OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                 RESULT_VARIABLE failed ERROR_QUIET)
if (failed OR CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL "")
    message (FATAL_ERROR "dpkg-architecture does not know the target ${CMAKE_LIBRARY_ARCHITECTURE}")
endif()

# dpkg-shlibdeps looks for the libraries of the package's architecture, installed beside this
# machine's own (multiarch), when told that it packs for another one. The packages of the X11
# libraries that JUCE opens at run time are looked up only when a package is made
# (cmake/LoadedLibraryPackages.cmake).
set (velmirCPackSettings "${velmirPackageFiles}/CPackSettings.cmake")
file (WRITE "${velmirCPackSettings}"
      "set (ENV{DEB_HOST_ARCH} \"${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}\")\n"
      "set (VELMIR_DPKG_QUERY \"${VELMIR_DPKG_QUERY}\")\n"
      "set (VELMIR_LIBRARY_ARCHITECTURE \"${CMAKE_LIBRARY_ARCHITECTURE}\")\n"
      "include (\"${CMAKE_CURRENT_LIST_DIR}/LoadedLibraryPackages.cmake\")\n")
set (CPACK_PROJECT_CONFIG_FILE "${velmirCPackSettings}")

include (CPack)
