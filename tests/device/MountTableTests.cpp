/*
 * Checks MountTable's reading of mountinfo-style text: decoding three-digit octal escapes, taking
 * the fifth space-separated field of a line as the mount point, reading whole files into mount
 * points or into number, device and place records, and seeing a table change. Parameterised cases
 * run decodeEscapes and parseMountPoint on single strings. The file tests write fixtures into a
 * temporary directory. One test forks a child with its own mount namespace, which mounts and
 * unmounts a tmpfs while rereading its own /proc table.
 */
#include "FixtureFiles.h"
#include "device/MountTable.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    struct DecodeCase
    {
        std::string name;
        std::string text;
        std::string decoded;
    };

    // Lets googletest print a case by its name rather than by its strings, which may hold tabs,
    // line feeds or high bytes.
    void PrintTo (const DecodeCase& c, std::ostream* stream)
    {
        *stream << c.name;
    }

    class MountTableDecoding : public testing::TestWithParam<DecodeCase>
    {
    };

    TEST_P (MountTableDecoding, DecodesThreeOctalDigitsAndKeepsAnythingElse)
    {
        EXPECT_EQ (MountTable::decodeEscapes (GetParam().text), GetParam().decoded);
    }

    // A backslash and exactly three octal digits become one byte, so a backslash and 1234 decodes
    // 123 (83, 'S') and keeps the 4 as text. An escape that would give a zero byte or exceed 255
    // (777 is 511) stays as written, as does a lone trailing backslash, fewer than three digits,
    // or an 8. A decoded backslash (134) is not decoded again together with the 040 after it.
    INSTANTIATE_TEST_SUITE_P (Escapes, MountTableDecoding, testing::Values (
        DecodeCase { "Empty",                   "",                          "" },
        DecodeCase { "Plain",                   "/media/user/RPI-RP2",       "/media/user/RPI-RP2" },
        DecodeCase { "Space",                   "/media/RPI-RP2\\0401",      "/media/RPI-RP2 1" },
        DecodeCase { "TabLineFeedBackslash",    "a\\011b\\012c\\134d",       "a\tb\nc\\d" },
        DecodeCase { "EscapesBackToBack",       "\\040\\040",                "  " },
        DecodeCase { "FourthDigitIsText",       "\\1234",                    "S4" },
        DecodeCase { "HighByte",                "\\303\\251",                "\xc3\xa9" },
        DecodeCase { "TrailingBackslash",       "end\\",                     "end\\" },
        DecodeCase { "TooFewDigitsAtEnd",       "end\\04",                   "end\\04" },
        DecodeCase { "DigitEightIsNotOctal",    "\\048x",                    "\\048x" },
        DecodeCase { "ZeroByteKept",            "a\\000b",                   "a\\000b" },
        DecodeCase { "AboveByteRangeKept",      "\\777",                     "\\777" },
        DecodeCase { "EscapedBackslashNotTwice", "\\134040",                 "\\040" }),
        [] (const auto& testInfo) { return testInfo.param.name; });

    //==============================================================================
    struct LineCase
    {
        std::string name;
        std::string line;
        // Empty when the line must be rejected; otherwise the decoded mount point.
        std::optional<std::string> mountPoint;
    };

    void PrintTo (const LineCase& c, std::ostream* stream)
    {
        *stream << c.name;
    }

    class MountTableLines : public testing::TestWithParam<LineCase>
    {
    };

    TEST_P (MountTableLines, TakesTheFifthFieldWhenItIsAnAbsolutePath)
    {
        EXPECT_EQ (MountTable::parseMountPoint (GetParam().line), GetParam().mountPoint);
    }

    // Fields split on single spaces only. A leading or doubled space makes an empty field, and
    // these cases expect the whole line rejected rather than the fields shifted, even though the
    // field that would land fifth, /, is absolute. Tabs do not separate, so the tab line has no
    // fifth field. Five fields are enough; the fifth must start with a slash and is decoded, as in
    // the escaped case.
    INSTANTIATE_TEST_SUITE_P (Lines, MountTableLines, testing::Values (
        LineCase { "Typical",              "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue", "/mnt2" },
        LineCase { "EscapedMountPoint",    "97 29 8:17 / /media/user/RPI-RP2\\0401 rw - vfat /dev/sdb1 rw", "/media/user/RPI-RP2 1" },
        LineCase { "FiveFieldsOnly",       "36 35 98:0 / /mnt",            "/mnt" },
        LineCase { "FourFields",           "36 35 98:0 /",                 std::nullopt },
        LineCase { "FourFieldsAndASpace",  "36 35 98:0 / ",                std::nullopt },
        LineCase { "Empty",                "",                             std::nullopt },
        LineCase { "OnlySpaces",           "     ",                        std::nullopt },
        LineCase { "LeadingSpace",         " 36 35 98:0 / /mnt rw",        std::nullopt },
        LineCase { "DoubleSpaceBefore",    "36 35  98:0 / /mnt rw",        std::nullopt },
        LineCase { "RelativeMountPoint",   "36 35 98:0 / mnt rw",          std::nullopt },
        LineCase { "TabsAreNotSeparators", "36\t35\t98:0\t/\t/mnt",        std::nullopt }),
        [] (const auto& testInfo) { return testInfo.param.name; });

    //==============================================================================
    TEST (MountTableFile, ReadsEveryReadableLineInOrderAcrossLongLines)
    {
        const TemporaryDirectory temporary;
        const auto path = temporary.getPath() + "/mountinfo";

        // Longer than any read buffer, so that lines are split between reads.
        const std::string longName (20000, 'x');

        // Mixes two lines without enough fields (broken line, empty line), a 20001-character mount
        // point, an escaped name and a last line with no line feed; only the four mount lines are
        // expected, in file order.
        FixtureFiles::writeFile (path, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                       "broken line\n"
                                       "40 22 0:40 / /" + longName + " rw - tmpfs tmpfs rw\n"
                                       "\n"
                                       "97 22 8:17 / /media/user/RPI-RP2\\0401 rw - vfat /dev/sdb1 rw\n"
                                       "98 22 8:18 / /last rw - vfat /dev/sdc1 rw");

        const std::vector<std::string> expected { "/", "/" + longName, "/media/user/RPI-RP2 1", "/last" };
        EXPECT_EQ (MountTable::readMountPoints (path), expected);
    }

    TEST (MountTableFile, MissingFileGivesNoMountPoint)
    {
        // An empty path is treated like a missing file and gives an empty list rather than a
        // failure.
        EXPECT_TRUE (MountTable::readMountPoints ("/nonexistent/mountinfo").empty());
        EXPECT_TRUE (MountTable::readMountPoints ("").empty());
    }

    TEST (MountTableFile, ReadsTheKernelsOwnTable)
    {
        // Reads the live table of the test process, where the root mount is expected to appear.
        const auto mountPoints = MountTable::readMountPoints ("/proc/self/mountinfo");

        EXPECT_NE (std::find (mountPoints.begin(), mountPoints.end(), "/"), mountPoints.end());
    }
}

// Two mounts at one place are told apart by their number and device: the later covers the earlier.
TEST (MountTableMounts, GivesEachMountsNumberDeviceAndPlaceInTableOrder)
{
    TemporaryDirectory directory;
    const auto table = directory.getPath() + "/mountinfo";
    // The third line is not a mount line and is dropped, so the other three sit at indexes 0 to 2;
    // the two fuse mounts share one place, and mount 97 names 95 in its second field.
    FixtureFiles::writeFile (table, "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
                                    "95 22 0:51 / /media/root/RPI-RP2 rw - fuse RPI-RP2 rw\n"
                                    "not a mount line\n"
                                    "97 95 0:52 / /media/root/RPI-RP2 rw - fuse RPI-RP2 rw\n");

    const auto mounts = MountTable::readMounts (table);

    ASSERT_EQ (mounts.size(), 3u);
    EXPECT_EQ (mounts[1].id, "95");
    EXPECT_EQ (mounts[1].device, "0:51");
    EXPECT_EQ (mounts[2].id, "97");
    EXPECT_EQ (mounts[2].device, "0:52");
    EXPECT_EQ (mounts[2].mountPoint, "/media/root/RPI-RP2");
    // The shared place is listed once per mount, not merged.
    EXPECT_EQ (MountTable::readMountPoints (table), (std::vector<std::string> { "/", "/media/root/RPI-RP2", "/media/root/RPI-RP2" }));
}

//==============================================================================
// The kernel's table is kept between reads and read again after it tells of a change; a table
// in an ordinary file is read afresh every time.
namespace
{
    // Calls readMountPoints on every use, so each check sees the table as MountTable gives it at
    // that moment.
    bool listsMountPoint (const std::string& table, const std::string& mountPoint)
    {
        const auto mountPoints = MountTable::readMountPoints (table);
        return std::find (mountPoints.begin(), mountPoints.end(), mountPoint) != mountPoints.end();
    }

    /** In a child with a mount namespace of its own: the kernel's table without, with and again
        without a mount made there; the child's status says which step went wrong (0: none).
    */
    int mountSeenComingAndGoingInAChild (const std::string& mountPoint)
    {
        const auto child = fork();

        if (child != 0)
        {
            int status = -1;
            waitpid (child, &status, 0);
            // 100 marks a child that did not exit normally, for example one killed by a signal, so
            // that it cannot be mistaken for success or for one of the child's own codes (1 to 3,
            // 10 to 12).
            return WIFEXITED (status) ? WEXITSTATUS (status) : 100;
        }

        // The child makes its own mount namespace and marks every mount in it private,
        // recursively, so the tmpfs mounted below does not propagate back to the parent. It ends
        // with _exit so that its forked copy of the test runner runs no exit-time cleanup.
        if (unshare (CLONE_NEWNS) != 0 || mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit (10);

        // A table of this process's own, not yet kept by the parent.
        const auto table = "/proc/" + std::to_string (getpid()) + "/mountinfo";

        // Codes 1, 2 and 3 report what the table showed before, during and after the mount, and 11
        // and 12 report a failed mount or unmount call, so the parent's single check tells which
        // step broke.
        if (listsMountPoint (table, mountPoint))
            _exit (1);

        if (mount ("tmpfs", mountPoint.c_str(), "tmpfs", 0, nullptr) != 0)
            _exit (11);

        if (! listsMountPoint (table, mountPoint))
            _exit (2);

        if (umount (mountPoint.c_str()) != 0)
            _exit (12);

        _exit (listsMountPoint (table, mountPoint) ? 3 : 0);
    }
}

TEST (MountTableChanges, TheKernelsTableShowsAMountAndItsEnd)
{
    // unshare with CLONE_NEWNS and mount both need privileges, so without root the test is skipped
    // rather than failed.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for a mount namespace";

    TemporaryDirectory directory;
    // The directory exists before the fork, so the child can mount onto it.
    EXPECT_EQ (mountSeenComingAndGoingInAChild (directory.getPath()), 0);
}

TEST (MountTableChanges, AFileTableIsReadAfreshEachTime)
{
    TemporaryDirectory directory;
    const auto table = directory.getPath() + "/mountinfo";

    FixtureFiles::writeFile (table, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    EXPECT_FALSE (listsMountPoint (table, "/media/root/RPI-RP2"));

    // The second read must see the rewritten contents even though nothing signalled a change in
    // between.
    FixtureFiles::writeFile (table, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                    "95 22 0:51 / /media/root/RPI-RP2 rw - fuse RPI-RP2 rw\n");
    EXPECT_TRUE (listsMountPoint (table, "/media/root/RPI-RP2"));
}
