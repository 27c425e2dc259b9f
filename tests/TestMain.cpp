#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>

// The framework's message thread is this program's main thread, as in the application.
int main (int argc, char** argv)
{
    // On Linux the updater asks udisks on the system bus about unmounted drives: the tests
    // get no system bus unless they bring their own, so that the machine's drives stay out.
    setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmir-tests-have-no-system-bus", 1);

    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI framework;
    return RUN_ALL_TESTS();
}
