#pragma once

#include <juce_core/juce_core.h>

#include <cstdio>
#include <mutex>

//==============================================================================
/**
    What the command prints of a run: each status text on a line of its own, and while a
    fraction is known a progress bar with its percentage when the output is a terminal, or a
    plain line every 10 % when it is not (a log file, a pipe). Errors go to the error output.

    Safe to call from any thread: the update thread reports, the main thread refuses signals.
*/
class TerminalProgress final
{
public:
    TerminalProgress (std::FILE* output, std::FILE* errors, bool outputIsTerminal);

    /** A status report of the run: progress is -1.0 when no fraction is known. */
    void showProgress (const juce::String& message, double progress);

    /** The run's final text: on the output when success is true, on the error output when not. */
    void showFinished (bool success, const juce::String& message);

    /** One line on the error output, between the run's own lines. */
    void showNotice (const juce::String& line);

    /** From now on nothing of the run is printed: the command is ending. */
    void endOutput();

    static constexpr int barWidth = 40;

private:
    void endBarLine();
    void printLine (std::FILE* stream, const juce::String& text);
    void showFraction (double progress);

    std::mutex lock;
    std::FILE* const output;
    std::FILE* const errors;
    const bool outputIsTerminal;

    juce::String lastMessage;
    int lastPercent = -1;
    bool barDrawn = false;
    bool ended = false;

    JUCE_DECLARE_NON_COPYABLE (TerminalProgress)
};
