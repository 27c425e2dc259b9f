/*
 * Tests DevicePlatform::enterBootMode by passing the slave path of a pseudo-terminal where a
 * serial port path is expected, and by reading the applied settings, and any bytes written, back
 * through the master side. The main test starts from cooked 9600-baud settings without HUPCL. It
 * checks that the call leaves the port at 1200 baud, raw, eight bits without parity, with HUPCL,
 * CREAD and CLOCAL set, that it takes at least 100 ms, and that it opens no descriptor for good. A
 * second thread samples the port's descriptors during the call to check that each one is
 * close-on-exec. A parameterised suite checks that unusable paths are refused within 50 ms.
 */
#include "device/DevicePlatform.h"
#include "FixtureFiles.h"
#include "OpenDescriptors.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <termios.h>

namespace
{
    using Clock = std::chrono::steady_clock;

    // Whole milliseconds since start on the steady clock, truncated by duration_cast, so 99.9 ms
    // counts as 99 in the timing bounds.
    long long millisecondsSince (Clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
    }

    /** A pseudo-terminal standing in for the device's serial port: the boot-mode
        signal goes to the slave side, and the master side reads back what it was set to.
    */
    class PseudoTerminal final
    {
    public:
        // slavePath stays empty if opening, granting or unlocking the master fails, which is why
        // each test asserts it is non-empty first. O_NOCTTY keeps the test process from taking it
        // as its controlling terminal.
        PseudoTerminal()
        {
            master = posix_openpt (O_RDWR | O_NOCTTY);

            if (master >= 0 && grantpt (master) == 0 && unlockpt (master) == 0)
                slavePath = ptsname (master);
        }

        // Only the master is held here; any descriptor enterBootMode opens on the slave path is
        // its own to close.
        ~PseudoTerminal()
        {
            if (master >= 0)
                close (master);
        }

        // The tests rely on reading through the master to see what enterBootMode applied through
        // the slave path. If tcgetattr fails, the zero-initialised struct is returned.
        termios settings() const
        {
            termios current {};
            tcgetattr (master, &current);
            return current;
        }

        // A starting point opposite to the expected result in every field checked later (9600
        // baud, HUPCL and CLOCAL cleared, canonical with echo), so each check can only pass if
        // enterBootMode changed that field.
        void setCookedAt9600()
        {
            auto current = settings();
            cfsetspeed (&current, B9600);
            current.c_cflag &= ~static_cast<tcflag_t> (HUPCL | CLOCAL);
            current.c_lflag |= ICANON | ECHO;
            tcsetattr (master, TCSANOW, &current);
        }

        // -1 until posix_openpt succeeds; the destructor closes only a non-negative value.
        int master = -1;
        std::string slavePath;

        // Copying is deleted so that two objects can never close the same master descriptor.
        PseudoTerminal (const PseudoTerminal&) = delete;
        PseudoTerminal& operator= (const PseudoTerminal&) = delete;
    };

    TEST (EnterBootMode, SetsThePortTo1200BaudRawWithHangUpAndPulsesForTwoSleeps)
    {
        PseudoTerminal port;
        ASSERT_FALSE (port.slavePath.empty());
        port.setCookedAt9600();
        // The starting state is asserted, so that the later checks of speed and HUPCL show a
        // change rather than settings that were already there.
        const auto before = port.settings();
        ASSERT_EQ (cfgetospeed (&before), B9600);
        ASSERT_EQ (before.c_cflag & HUPCL, 0u);

        // A process-wide count, taken before and after the call, to show that every descriptor the
        // call opens is closed again.
        const auto descriptorsBefore = countOpenDescriptors();
        const auto start = Clock::now();

        // A pseudo-terminal has no modem lines, so both DTR requests are refused.
        EXPECT_TRUE (DevicePlatform::enterBootMode (port.slavePath));

        // At least 100 ms, the two 50 ms sleeps named in the refusal test's comment.
        EXPECT_GE (millisecondsSince (start), 100);
        EXPECT_EQ (countOpenDescriptors(), descriptorsBefore);

        const auto applied = port.settings();
        EXPECT_EQ (cfgetospeed (&applied), B1200);
        EXPECT_EQ (cfgetispeed (&applied), B1200);
        EXPECT_NE (applied.c_cflag & HUPCL, 0u);
        EXPECT_NE (applied.c_cflag & CREAD, 0u);
        EXPECT_NE (applied.c_cflag & CLOCAL, 0u);
        // CSIZE masks the character-size bits, so this checks for exactly eight data bits, and the
        // next line checks for no parity.
        EXPECT_EQ (applied.c_cflag & CSIZE, static_cast<tcflag_t> (CS8));
        EXPECT_EQ (applied.c_cflag & PARENB, 0u);
        EXPECT_EQ (applied.c_lflag & (ICANON | ECHO | ISIG), 0u);
    }

    // A program started while the signal is sent (the browser, from the link) must not
    // inherit the port: every descriptor of it seen during the call is close-on-exec.
    TEST (EnterBootMode, HoldsThePortCloseOnExec)
    {
        PseudoTerminal terminal;
        ASSERT_FALSE (terminal.slavePath.empty());
        std::atomic<bool> done { false };
        std::vector<bool> closeOnExec;

        // enterBootMode runs on its own thread so that this thread can list the port's descriptors
        // while they are open.
        std::thread signal ([&]
                            {
                                DevicePlatform::enterBootMode (terminal.slavePath);
                                done = true;
                            });

        // The loop samples about once a millisecond until the atomic flag shows the call has
        // returned. A descriptor whose flag cannot be read, for example one closed between listing
        // and checking, gives an empty optional and is skipped.
        while (! done)
        {
            for (const auto descriptor : OpenDescriptors::on (terminal.slavePath))
                if (const auto flag = OpenDescriptors::isCloseOnExec (descriptor))
                    closeOnExec.push_back (*flag);

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        signal.join();

        // Failing when no sample was taken keeps the test from passing without having seen a
        // single open descriptor.
        ASSERT_FALSE (closeOnExec.empty());
        EXPECT_EQ (std::count (closeOnExec.begin(), closeOnExec.end(), false), 0);
    }

    TEST (EnterBootMode, SendsNoByteToThePort)
    {
        PseudoTerminal port;
        ASSERT_FALSE (port.slavePath.empty());

        ASSERT_TRUE (DevicePlatform::enterBootMode (port.slavePath));

        // The master is made non-blocking, so the read returns at once instead of waiting for a
        // byte that should never come.
        const auto flags = fcntl (port.master, F_GETFL);
        fcntl (port.master, F_SETFL, flags | O_NONBLOCK);
        char byte = 0;
        const auto bytesRead = read (port.master, &byte, 1);

        // Nothing to read (EAGAIN), or the port already hung up on close (EIO).
        EXPECT_LE (bytesRead, 0);
    }

    //==============================================================================
    struct RefusedPathCase
    {
        std::string name;
        std::string path;   // $ stands for a fixture directory holding "file" and "directory"
    };

    // Lets gtest show a case by its name in failure messages, instead of a dump of its bytes.
    void PrintTo (const RefusedPathCase& c, std::ostream* stream)
    {
        *stream << c.name;
    }

    class EnterBootModeRefused : public testing::TestWithParam<RefusedPathCase>
    {
    };

    TEST_P (EnterBootModeRefused, ReturnsFalseAtOnceAndLeavesNoDescriptorOpen)
    {
        const TemporaryDirectory temporary;
        FixtureFiles::writeFile (temporary.getPath() + "/file", "not a terminal\n");
        FixtureFiles::makeDirectories (temporary.getPath() + "/directory");

        auto path = GetParam().path;

        // The temporary directory is known only when the test runs, so a leading '$' is replaced
        // then; for example "$/file" becomes the fixture directory followed by "/file".
        if (! path.empty() && path.front() == '$')
            path.replace (0, 1, temporary.getPath());

        const auto descriptorsBefore = countOpenDescriptors();
        const auto start = Clock::now();

        EXPECT_FALSE (DevicePlatform::enterBootMode (path));

        // Either sleep would take 50 ms: a refused port must not get that far.
        EXPECT_LT (millisecondsSince (start), 50);
        // Even a refused path must close whatever the call opened while checking it.
        EXPECT_EQ (countOpenDescriptors(), descriptorsBefore);
    }

    // The name generator uses each case's name as its test name, so names must be unique and made
    // only of letters, digits and underscores.
    INSTANTIATE_TEST_SUITE_P (Paths, EnterBootModeRefused,
                              testing::Values (RefusedPathCase { "EmptyPath", "" },
                                               RefusedPathCase { "MissingPath", "$/ttyACM9" },
                                               RefusedPathCase { "RegularFile", "$/file" },
                                               RefusedPathCase { "Directory", "$/directory" },
                                               RefusedPathCase { "DeviceThatIsNotATerminal", "/dev/null" }),
                              [] (const auto& testInfo) { return testInfo.param.name; });
}
