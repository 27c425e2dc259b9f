/*
 * Fixes the exact wording of the updater's messages: lists of device numbers, stage texts, errors
 * that say where a run over several devices stopped, and the endings of a run that reached each
 * device. Each case compares whole strings, so any change of wording, punctuation or line breaks
 * must also be made here. isNotRestarted is checked against every ending, to show it tells a
 * not-restarted ending from a success.
 */
#include "update/UpdateTexts.h"

#include <gtest/gtest.h>

// The warning names the devices that did not come back: "devices 1 and 3", never "1, 3".
TEST (UpdateTexts, ListDeviceNumbersInWords)
{
    // Numbers are joined by commas, with "and" before the last one; a single number stands alone.
    const struct { std::vector<int> numbers; const char* words; } cases[] {
        { { 2 }, "2" },
        { { 1, 3 }, "1 and 3" },
        { { 1, 2, 3 }, "1, 2 and 3" },
        { { 2, 3, 5, 6 }, "2, 3, 5 and 6" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (UpdateTexts::listNumbers (c.numbers), juce::String (c.words));
}

// Each stage names the device by its own number and the run's count; one device reads as if
// there were no others.
TEST (UpdateTexts, StageTextsNameTheDeviceAmongSeveral)
{
    using Stage = UpdateTexts::Stage;

    // With a count of one, the device number is left out and the copying warning says "the
    // device". With more, the text says "device N of M" and "the devices".
    const struct { Stage stage; int number, count; const char* text; } cases[] {
        { Stage::preparingDevice,  1, 1, "Preparing the device..." },
        { Stage::copyingImage,     1, 1, "Updating the firmware. Do not disconnect the device..." },
        { Stage::restartingDevice, 1, 1, "Restarting the device..." },
        { Stage::preparingDevice,  1, 3, "Preparing device 1 of 3..." },
        { Stage::copyingImage,     2, 3, "Updating the firmware of device 2 of 3. Do not disconnect the devices..." },
        { Stage::restartingDevice, 3, 3, "Restarting device 3 of 3..." },
    };

    for (const auto& c : cases)
        EXPECT_EQ (UpdateTexts::stage (c.stage, c.number, c.count), juce::String (c.text));
}

// An error names the device, how many before it came back, and any before it that took the
// image but did not come back.
TEST (UpdateTexts, AnErrorAmongSeveralDevicesSaysWhereTheRunStopped)
{
    // Every case below adds to this same notCompleted text: its first line gains the position, and
    // its second line is kept as it is.
    const auto error6 = UpdateTexts::notCompleted();

    // The updated count is the devices before this one, less those that did not restart. Device 3
    // of 4 with device 1 not restarted leaves one updated, and 3 of 3 with devices 1 and 2 not
    // restarted leaves none. A single-device run gets no position. The not-restarted paragraph
    // follows only when its list is non-empty, worded in singular or plural.
    const struct { int number, count; std::vector<int> notRestartedBefore; const char* text; } cases[] {
        { 1, 1, {}, "Error 6: the update did not complete.\nDo not disconnect the device, and retry." },
        { 1, 3, {}, "Error 6: the update did not complete (device 1 of 3; none has been updated).\n"
                    "Do not disconnect the device, and retry." },
        { 2, 2, {}, "Error 6: the update did not complete (device 2 of 2; the one before it has been updated).\n"
                    "Do not disconnect the device, and retry." },
        { 3, 3, {}, "Error 6: the update did not complete (device 3 of 3; the 2 before it have been updated).\n"
                    "Do not disconnect the device, and retry." },
        { 3, 4, { 1 }, "Error 6: the update did not complete (device 3 of 4; the one before it has been updated).\n"
                       "Do not disconnect the device, and retry.\n"
                       "The firmware has been copied to device 1, but it did not restart as expected: turn it off and on again. "
                       "If it does not work, contact support." },
        { 3, 3, { 1, 2 }, "Error 6: the update did not complete (device 3 of 3; none has been updated).\n"
                          "Do not disconnect the device, and retry.\n"
                          "The firmware has been copied to devices 1 and 2, but they did not restart as expected: turn them off and on again. "
                          "If it does not work, contact support." },
    };

    for (const auto& c : cases)
        EXPECT_EQ (UpdateTexts::withDevicePosition (error6, c.number, c.count, c.notRestartedBefore), juce::String (c.text));
}

TEST (UpdateTexts, TheEndingOfARunThatReachedEveryDevice)
{
    // success words the count as "Your", "Both of your" or "All N of your". notRestarted takes the
    // numbers that did not restart and the run's count, which picks "the device", "both devices"
    // or "all N devices".
    const struct { juce::String text; const char* expected; bool isNotRestarted; } cases[] {
        { UpdateTexts::success (1), "Your VELMIR TW38 has been updated.", false },
        { UpdateTexts::success (2), "Both of your VELMIR TW38s have been updated.", false },
        { UpdateTexts::success (3), "All 3 of your VELMIR TW38s have been updated.", false },
        { UpdateTexts::notRestarted ({ 1 }, 1), "The firmware has been copied, but the device did not restart as expected.\n"
                                                "Turn it off and on again. If it does not work, contact support.", true },
        { UpdateTexts::notRestarted ({ 2 }, 2), "The firmware has been copied to both devices, but device 2 did not restart as expected.\n"
                                                "Turn it off and on again. If it does not work, contact support.", true },
        { UpdateTexts::notRestarted ({ 1, 2 }, 2), "The firmware has been copied to both devices, but devices 1 and 2 did not restart as expected.\n"
                                                   "Turn them off and on again. If it does not work, contact support.", true },
        { UpdateTexts::notRestarted ({ 1, 3 }, 3), "The firmware has been copied to all 3 devices, but devices 1 and 3 did not restart as expected.\n"
                                                   "Turn them off and on again. If it does not work, contact support.", true },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (c.text, juce::String (c.expected));
        // Streaming the expected text names the case that failed.
        EXPECT_EQ (UpdateTexts::isNotRestarted (c.text), c.isNotRestarted) << c.expected;
    }
}
