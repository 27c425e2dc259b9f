#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

//==============================================================================
/**
    Reads the mount points out of a Linux mount table in the format of
    /proc/self/mountinfo.

    Each line holds fields separated by single spaces; the fifth is the mount point,
    in which the kernel writes a space, tab, line feed or backslash as a backslash and
    three octal digits ("\040" for a space). The parsers take any text without
    complaint: a line they cannot read is passed over.
*/
class MountTable final
{
public:
    MountTable() = delete;

    /** One mount as the table lists it. */
    struct Mount
    {
        std::string id;            // the mount's own number, never shared by two mounts at once
        std::string device;        // "MAJOR:MINOR" of the mounted file system
        std::string mountPoint;    // decoded
    };

    /** The mount points of the table's readable lines, in table order.
        Empty when the file does not open.
    */
    static std::vector<std::string> readMountPoints (const std::string& tablePath);

    /** The mounts of the table's readable lines, in table order (a later mount at the same
        point covers an earlier one). Empty when the file does not open.
    */
    static std::vector<Mount> readMounts (const std::string& tablePath);

    /** The decoded mount point of one line (given without its line feed), or nothing
        when the line has fewer than five fields or its fifth is not an absolute path.
    */
    static std::optional<std::string> parseMountPoint (std::string_view line);

    /** The mount of one line, or nothing when parseMountPoint finds none there. */
    static std::optional<Mount> parseMount (std::string_view line);

    /** Turns every backslash followed by three octal digits into the byte they give.
        Anything else, a value of zero or above 255 included, is kept as it stands.
    */
    static std::string decodeEscapes (std::string_view text);
};
