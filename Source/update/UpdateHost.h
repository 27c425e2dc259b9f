#pragma once

#include "update/UpdateTexts.h"

#include <functional>
#include <string>

//==============================================================================
/**
    What a run hands the steps it takes for one device: where they report their stage, how
    they wait for the device or its drive to change, and what they tell the run back. The
    updater fills it in; tests may fill in their own.
*/
struct UpdateHost
{
    /** Reports the stage of the device being updated; progress is -1 for a busy bar. */
    std::function<void (UpdateTexts::Stage stage, double progress)> reportStage;

    /** Looks at the condition until it holds (true), the run is asked to stop or the time is up
        (false), looking again whenever the device or its drive may have changed.
    */
    std::function<bool (std::function<bool()> condition, int timeoutMs)> waitFor;

    /** The USB port of the device being updated, as far as the system can tell (empty if not). */
    std::function<void (const std::string& usbPort)> deviceUsbPortFound;

    /** The whole image has reached the device's boot loader. */
    std::function<void()> imageReachedDevice;
};
