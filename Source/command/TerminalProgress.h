#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

//==============================================================================
/**
    What the command prints of a run: each status text on a line of its own, and while a
    fraction is known a progress bar with its percentage when the output is a terminal, or a
    plain line every 10 % when it is not (a log file, a pipe). Errors go to the error output.

    The reports are only recorded: a writer thread of its own prints them, in order, so that an
    output that does not take what is written (a terminal stopped with Ctrl-S, a pipe nobody
    reads) holds that thread alone, never the update. Bar positions that the writer has not
    caught up with are merged into the newest one. On a terminal the bar is fitted to the
    width that the terminal has at each drawing, so that it never wraps onto a second line.

    Safe to call from any thread: the update thread reports, the main thread refuses signals.
*/
class TerminalProgress final
{
public:
    TerminalProgress (std::FILE* output, std::FILE* errors, bool outputIsTerminal);

    /** Waits until everything recorded has been written. */
    ~TerminalProgress();

    /** A status report of the run: progress is -1.0 when no fraction is known. */
    void showProgress (const juce::String& message, double progress);

    /** The run's final text: on the output when success is true, on the error output when not. */
    void showFinished (bool success, const juce::String& message);

    /** One line on the error output, between the run's own lines. */
    void showNotice (const juce::String& line);

    /** From now on nothing of the run is recorded: the command is ending. What was recorded
        before is still written, and a bar that was drawn gets its line ended.
    */
    void endOutput();

    /** Waits up to timeoutMs (for ever when negative) until everything recorded so far has
        been written, or has failed to be (a closed pipe, a terminal that hung up). True when so.
    */
    bool waitUntilWritten (int timeoutMs);

    /** The bar's width in cells where the terminal has room for it (or does not tell its width). */
    static constexpr int barWidth = 40;

    /** The characters of a drawing besides the bar's cells: "[", "] " and "100 %". */
    static constexpr int barDecorationWidth = 8;

    /** The bar with its percentage as drawn on a terminal of the given width (0 when it does
        not tell): never up to the last column, down to the percentage alone where the bar
        has no room.
    */
    static juce::String barText (int percent, int terminalColumns);

private:
    //==============================================================================
    struct Entry
    {
        enum class Kind { statusLine, line, fraction, endOfBar };

        Kind kind;
        std::FILE* stream = nullptr;
        juce::String text;
        double fraction = 0.0;
    };

    void record (Entry entry);
    void writeEntries();
    void write (const Entry& entry);
    void showFraction (double progress);
    void endBarLine();
    void writeText (std::FILE* stream, const juce::String& text);
    int terminalColumns() const;

    //==============================================================================
    std::FILE* const output;
    std::FILE* const errors;
    const bool outputIsTerminal;

    // Shared between the reporting threads and the writer, under lock.
    std::mutex lock;
    std::condition_variable recorded, written;
    std::deque<Entry> pending;
    juce::String lastMessage;
    bool writing = false;
    bool ended = false;
    bool closing = false;

    // The writer's own.
    int lastPercent = -1;
    int drawnLength = 0;
    int drawnColumns = -1;
    bool barDrawn = false;
    bool outputFailed = false;
    bool errorsFailed = false;

    std::thread writer;

    JUCE_DECLARE_NON_COPYABLE (TerminalProgress)
};
