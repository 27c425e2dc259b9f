#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

// The framework's message thread is this program's main thread, as in the application.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI framework;
    return RUN_ALL_TESTS();
}
