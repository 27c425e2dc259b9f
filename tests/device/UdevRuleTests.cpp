#include "update/FirmwareUpdater.h"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{
    std::string hexId (int id)
    {
        char text[8];
        std::snprintf (text, sizeof (text), "%04x", id);
        return text;
    }

    //==============================================================================
    /** One KEY{attribute} OP "value" of a rule line. */
    struct Token
    {
        std::string key, attribute, op, value;
    };

    /** Splits a rule line into its tokens; false when the line does not read as udev's syntax. */
    bool parseLine (const std::string& line, std::vector<Token>& tokens)
    {
        size_t position = 0;

        const auto skipSpaceAndCommas = [&]
        {
            while (position < line.size() && (line[position] == ' ' || line[position] == '\t' || line[position] == ','))
                ++position;
        };

        for (skipSpaceAndCommas(); position < line.size(); skipSpaceAndCommas())
        {
            Token token;

            while (position < line.size() && (std::isalnum ((unsigned char) line[position]) || line[position] == '_'))
                token.key += line[position++];

            if (position < line.size() && line[position] == '{')
            {
                const auto close = line.find ('}', position);

                if (close == std::string::npos)
                    return false;

                token.attribute = line.substr (position + 1, close - position - 1);
                position = close + 1;
            }

            for (const auto* op : { "==", "!=", "+=", "-=", ":=", "=" })
            {
                if (line.compare (position, std::string (op).size(), op) == 0)
                {
                    token.op = op;
                    position += token.op.size();
                    break;
                }
            }

            if (token.key.empty() || token.op.empty() || position >= line.size() || line[position] != '"')
                return false;

            const auto close = line.find ('"', position + 1);

            if (close == std::string::npos)
                return false;

            token.value = line.substr (position + 1, close - position - 1);
            position = close + 1;
            tokens.push_back (token);
        }

        return true;
    }

    std::vector<std::vector<Token>> readRules()
    {
        std::ifstream file (VELMIR_UDEV_RULE);
        std::vector<std::vector<Token>> rules;

        for (std::string line; std::getline (file, line);)
        {
            if (line.empty() || line.front() == '#')
                continue;

            std::vector<Token> tokens;
            EXPECT_TRUE (parseLine (line, tokens)) << "not udev's syntax: " << line;
            rules.push_back (tokens);
        }

        return rules;
    }

    //==============================================================================
    /** A device event as udev sees it: the event's own keys, the attributes of the USB device
        above it (ATTRS{} matches the device or any parent; here there is one) and its own
        (ATTR{}, which the device itself must have).
    */
    struct Event
    {
        const char* name;
        std::string action, subsystem;
        std::map<std::string, std::string> parentAttributes;
        std::map<std::string, std::string> ownAttributes = {};
    };

    struct Outcome
    {
        std::set<std::string> tags;
        std::map<std::string, std::string> environment;
        std::map<std::string, std::string> node;    // GROUP and MODE of its device node
    };

    bool matches (const Token& token, const Event& event)
    {
        std::string actual;

        if (token.key == "ACTION")
            actual = event.action;
        else if (token.key == "SUBSYSTEM")
            actual = event.subsystem;
        else if (token.key == "ATTRS" && event.ownAttributes.count (token.attribute) != 0)
            actual = event.ownAttributes.at (token.attribute);
        else if (token.key == "ATTRS" && event.parentAttributes.count (token.attribute) != 0)
            actual = event.parentAttributes.at (token.attribute);
        else if (token.key == "ATTR" && event.ownAttributes.count (token.attribute) != 0)
            actual = event.ownAttributes.at (token.attribute);
        else if (token.key != "ATTRS" && token.key != "ATTR")
            ADD_FAILURE() << "the rule matches on " << token.key << ", which this reading does not evaluate";

        const auto equal = fnmatch (token.value.c_str(), actual.c_str(), 0) == 0;
        return token.op == "==" ? equal : ! equal;
    }

    /** What the rule file does to one event, applied as udev applies it: line by line,
        every match of a line must hold for its assignments to take effect, GOTO skips to
        its LABEL.
    */
    Outcome apply (const std::vector<std::vector<Token>>& rules, const Event& event)
    {
        Outcome outcome;
        std::string skippingTo;

        for (const auto& rule : rules)
        {
            if (! skippingTo.empty())
            {
                if (rule.size() == 1 && rule[0].key == "LABEL" && rule[0].value == skippingTo)
                    skippingTo.clear();

                continue;
            }

            auto allMatch = true;

            for (const auto& token : rule)
                if (token.op == "==" || token.op == "!=")
                    allMatch = allMatch && matches (token, event);

            if (! allMatch)
                continue;

            for (const auto& token : rule)
            {
                if (token.key == "TAG" && token.op == "+=")
                    outcome.tags.insert (token.value);
                else if (token.key == "ENV" && (token.op == "=" || token.op == ":="))
                    outcome.environment[token.attribute] = token.value;
                else if ((token.key == "GROUP" || token.key == "MODE") && token.op == "=")
                    outcome.node[token.key] = token.value;
                else if (token.key == "GOTO")
                    skippingTo = token.value;
                else if (token.key != "LABEL" && token.op != "==" && token.op != "!=")
                    ADD_FAILURE() << "the rule assigns " << token.key << ", which this reading does not evaluate";
            }
        }

        EXPECT_TRUE (skippingTo.empty()) << "GOTO to a missing LABEL " << skippingTo;
        return outcome;
    }

    //==============================================================================
    // The rule is shipped beside the program: the session's user gets the very serial port
    // that the program looks for, ModemManager leaves it alone, and nothing else is touched.
    TEST (UdevRule, GivesTheSessionUserTheDevicesSerialPortAndNothingElse)
    {
        const auto vendor = hexId (FirmwareUpdater::deviceVendorId);
        const auto product = hexId (FirmwareUpdater::deviceProductId);
        const std::map<std::string, std::string> theDevice { { "idVendor", vendor }, { "idProduct", product } };

        const Event granted[] = {
            { "port added", "add", "tty", theDevice },
            { "port changed", "change", "tty", theDevice },
        };

        const Event untouched[] = {
            { "port removed", "remove", "tty", theDevice },
            { "another product of the vendor", "add", "tty", { { "idVendor", vendor }, { "idProduct", "0753" } } },
            { "another vendor's serial adapter", "add", "tty", { { "idVendor", "0403" }, { "idProduct", "6001" } } },
            { "a built-in port", "add", "tty", {} },
            { "the device's ids on a block device", "add", "block", theDevice },
            { "the boot loader's drive", "add", "block", { { "idVendor", "2e8a" }, { "idProduct", "0003" } } },
            { "the boot loader's interfaces", "add", "usb", { { "idVendor", "2e8a" }, { "idProduct", "0003" } } },
            { "the device's own USB device", "add", "usb", {}, theDevice },
        };

        const auto rules = readRules();
        ASSERT_FALSE (rules.empty());

        for (const auto& event : granted)
        {
            SCOPED_TRACE (event.name);
            const auto outcome = apply (rules, event);
            EXPECT_EQ (outcome.tags, (std::set<std::string> { "uaccess" }));
            EXPECT_EQ (outcome.environment, (std::map<std::string, std::string> { { "ID_MM_DEVICE_IGNORE", "1" } }));
            EXPECT_TRUE (outcome.node.empty());
        }

        for (const auto& event : untouched)
        {
            SCOPED_TRACE (event.name);
            const auto outcome = apply (rules, event);
            EXPECT_TRUE (outcome.tags.empty());
            EXPECT_TRUE (outcome.environment.empty());
            EXPECT_TRUE (outcome.node.empty());
        }
    }

    // Where nothing mounts the boot drive, the updater writes through the boot loader's USB
    // interface: its USB device goes to the user at the seat and, for a user over ssh, whom the
    // seat's access list never reaches, to a system group that the Raspberry Pi's first user is in.
    TEST (UdevRule, GivesTheBootLoadersUsbDeviceToTheSessionUserAndToPlugdev)
    {
        const std::map<std::string, std::string> bootLoader { { "idVendor", "2e8a" }, { "idProduct", "0003" } };

        const Event granted[] = {
            { "boot loader added", "add", "usb", {}, bootLoader },
            { "boot loader changed", "change", "usb", {}, bootLoader },
        };

        const Event untouched[] = {
            { "boot loader removed", "remove", "usb", {}, bootLoader },
            { "an RP2040 running its firmware", "add", "usb", {}, { { "idVendor", "2e8a" }, { "idProduct", "000a" } } },
            { "another vendor's device", "add", "usb", {}, { { "idVendor", "0403" }, { "idProduct", "0003" } } },
        };

        const auto rules = readRules();
        ASSERT_FALSE (rules.empty());

        for (const auto& event : granted)
        {
            SCOPED_TRACE (event.name);
            const auto outcome = apply (rules, event);
            EXPECT_EQ (outcome.tags, (std::set<std::string> { "uaccess" }));
            EXPECT_EQ (outcome.node, (std::map<std::string, std::string> { { "GROUP", "plugdev" }, { "MODE", "0664" } }));
            EXPECT_TRUE (outcome.environment.empty());
        }

        for (const auto& event : untouched)
        {
            SCOPED_TRACE (event.name);
            const auto outcome = apply (rules, event);
            EXPECT_TRUE (outcome.tags.empty());
            EXPECT_TRUE (outcome.node.empty());
        }
    }

    // The seat rules turn the "uaccess" tag into an access list in 73-seat-late.rules; a tag
    // added by a file that sorts after it would never take effect.
    TEST (UdevRule, SortsBeforeTheSeatRulesThatActOnItsTag)
    {
        const auto name = juce::File (VELMIR_UDEV_RULE).getFileName();
        EXPECT_LT (name.getIntValue(), 73) << name;
        EXPECT_TRUE (name.endsWith (".rules")) << name;
    }
}
