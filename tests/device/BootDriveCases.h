#pragma once

#include "FixtureFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

//==============================================================================
/**
    Boot-drive fixtures that hold on every platform: volumes with a name and a marker
    file, and which of them qualify as the boot drive. Each platform's tests mount them
    its own way (a mount table, a volumes directory) and expect the first qualifying
    volume in the order that the platform lists them.
*/
namespace BootDriveCases
{
    inline const std::string bootLoaderInfo { "UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\nBoard-ID: RPI-RP2\n" };

    /** What stands under the marker's name. Anyone can name a stick like the boot drive and
        put anything there: only a small plain file is ever read.
    */
    enum class Marker { file, missing, directory, fifo, linkToDevZero, linkToFileElsewhere, oversizedFile };

    struct Volume
    {
        std::string name;
        Marker marker = Marker::file;
        std::string text = bootLoaderInfo;
    };

    struct Case
    {
        std::string name;
        std::vector<Volume> volumes;
        std::vector<std::string> qualifying;
    };

    inline void PrintTo (const Case& c, std::ostream* stream)
    {
        *stream << c.name;
    }

    inline std::vector<Case> all()
    {
        return {
            { "ExactName",                 { { "RPI-RP2" } },                                   { "RPI-RP2" } },
            { "NameGoingOn",               { { "RPI-RP2 1" } },                                 { "RPI-RP2 1" } },
            { "NameInOtherCase",           { { "rpi-rp2" } },                                   {} },
            { "NameTooShort",              { { "RPI-RP" } },                                    {} },
            { "PrefixLaterInName",         { { "XRPI-RP2" } },                                  {} },
            { "MarkerMissing",             { { "RPI-RP2", Marker::missing } },                  {} },
            { "MarkerIsDirectory",         { { "RPI-RP2", Marker::directory } },                {} },
            { "MarkerEmpty",               { { "RPI-RP2", Marker::file, "" } },                 {} },
            { "MarkerWithNeitherText",     { { "RPI-RP2", Marker::file, "UF2 Bootloader\nBoard-ID: SAMD21\n" } }, {} },
            { "MarkerRp2InsideWord",       { { "RPI-RP2", Marker::file, "Model: Sharp2040 board\n" } }, { "RPI-RP2" } },
            { "MarkerRaspberryPiLowerCase", { { "RPI-RP2", Marker::file, "model: raspberry pi pico\n" } }, { "RPI-RP2" } },
            { "TwoQualifying",             { { "RPI-RP2 1" }, { "RPI-RP2" } },                  { "RPI-RP2 1", "RPI-RP2" } },
            { "FirstCandidatePassedOver",  { { "RPI-RP2", Marker::missing }, { "RPI-RP2 2" } }, { "RPI-RP2 2" } },
            { "AmongOtherVolumes",         { { "USB STICK" }, { "rpi-rp2" }, { "RPI-RP2 3" }, { "Backup" } }, { "RPI-RP2 3" } },
            { "NoVolumes",                 {},                                                  {} },
            { "MarkerIsAFifo",             { { "RPI-RP2", Marker::fifo }, { "RPI-RP2 2" } },    { "RPI-RP2 2" } },
            { "MarkerLinksToDevZero",      { { "RPI-RP2", Marker::linkToDevZero }, { "RPI-RP2 2" } }, { "RPI-RP2 2" } },
            { "MarkerLinksToAFileElsewhere", { { "RPI-RP2", Marker::linkToFileElsewhere }, { "RPI-RP2 2" } }, { "RPI-RP2 2" } },
            { "MarkerIsDirectoryThenDrive", { { "RPI-RP2", Marker::directory }, { "RPI-RP2 2" } }, { "RPI-RP2 2" } },
            { "MarkerOversized",           { { "RPI-RP2", Marker::oversizedFile }, { "RPI-RP2 2" } }, { "RPI-RP2 2" } },
        };
    }

    /** Creates the volume's directory and its marker under the given directory. */
    inline std::string createVolume (const std::string& parent, const Volume& volume)
    {
        const auto directory = parent + "/" + volume.name;
        const auto marker = directory + "/INFO_UF2.TXT";
        FixtureFiles::makeDirectories (directory);

        switch (volume.marker)
        {
            case Marker::file:          FixtureFiles::writeFile (marker, volume.text); break;
            case Marker::missing:       break;
            case Marker::directory:     FixtureFiles::makeDirectories (marker); break;
            case Marker::fifo:          mkfifo (marker.c_str(), 0644); break;
            case Marker::linkToDevZero: FixtureFiles::makeLink (marker, "/dev/zero"); break;

            case Marker::linkToFileElsewhere:
                FixtureFiles::writeFile (parent + "/elsewhere-INFO_UF2.TXT", volume.text);
                FixtureFiles::makeLink (marker, parent + "/elsewhere-INFO_UF2.TXT");
                break;

            // Still the boot loader's text at its start, then far more than any boot loader writes.
            case Marker::oversizedFile: FixtureFiles::writeFile (marker, volume.text + std::string (64 * 1024, 'x')); break;
        }

        return directory;
    }

    /** The first qualifying volume's name in the given listing order, or an empty string. */
    inline std::string expectedDrive (const Case& c, const std::vector<std::string>& listingOrder)
    {
        for (const auto& name : listingOrder)
        {
            if (std::find (c.qualifying.begin(), c.qualifying.end(), name) != c.qualifying.end())
                return name;
        }

        return {};
    }

    inline std::vector<std::string> namesOf (const std::vector<Volume>& volumes)
    {
        std::vector<std::string> names;

        for (const auto& volume : volumes)
            names.push_back (volume.name);

        return names;
    }
}
