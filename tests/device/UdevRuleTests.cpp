#include "FirmwareUpdater.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace
{
    std::string hexId (int id)
    {
        char text[8];
        std::snprintf (text, sizeof (text), "%04x", id);
        return text;
    }

    std::vector<std::string> ruleLines()
    {
        std::ifstream file (VELMIR_UDEV_RULE);
        std::vector<std::string> lines;

        for (std::string line; std::getline (file, line);)
        {
            if (! line.empty() && line.front() != '#')
                lines.push_back (line);
        }

        return lines;
    }

    // The rule is shipped beside the program: it must name the very ids that the program looks for.
    TEST (UdevRule, GivesTheSessionUserTheSerialPortOfTheDevice)
    {
        const auto vendor = "ATTRS{idVendor}==\"" + hexId (FirmwareUpdater::deviceVendorId) + "\"";
        const auto product = "ATTRS{idProduct}==\"" + hexId (FirmwareUpdater::deviceProductId) + "\"";
        int serialPortRules = 0;

        for (const auto& line : ruleLines())
        {
            if (line.find ("SUBSYSTEM==\"tty\"") == std::string::npos)
                continue;

            ++serialPortRules;
            EXPECT_NE (line.find (vendor), std::string::npos) << line;
            EXPECT_NE (line.find (product), std::string::npos) << line;
            EXPECT_NE (line.find ("TAG+=\"uaccess\""), std::string::npos) << line;
        }

        EXPECT_EQ (serialPortRules, 1);
    }
}
