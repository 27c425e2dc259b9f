#pragma once

#include "FixtureFiles.h"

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

    enum class Marker { file, missing, directory };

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
        };
    }

    /** Creates the volume's directory and its marker under the given directory. */
    inline std::string createVolume (const std::string& parent, const Volume& volume)
    {
        const auto directory = parent + "/" + volume.name;
        const auto marker = directory + "/INFO_UF2.TXT";
        FixtureFiles::makeDirectories (directory);

        if (volume.marker == Marker::file)
            FixtureFiles::writeFile (marker, volume.text);
        else if (volume.marker == Marker::directory)
            FixtureFiles::makeDirectories (marker);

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
