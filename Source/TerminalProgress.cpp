/*
 * Prints a run's reports to two streams, with one mutex serialising the calls from the update and
 * main threads. On a terminal, the bar is redrawn in place with a carriage return and no newline,
 * so endBarLine closes that line before any other text is printed. After endOutput, every report
 * is ignored.
 */
#include "TerminalProgress.h"

TerminalProgress::TerminalProgress (std::FILE* outputStream, std::FILE* errorStream, bool isTerminal)
    : output (outputStream),
      errors (errorStream),
      outputIsTerminal (isTerminal)
{
}

void TerminalProgress::showProgress (const juce::String& message, double progress)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (ended)
        return;

    if (message != lastMessage)
    {
        endBarLine();
        printLine (output, message);
        lastMessage = message;
        // Reset so that the next message's bar or 10 % lines start from zero. On a terminal, 0
        // still draws, because barDrawn was cleared.
        lastPercent = 0;
    }

    if (progress >= 0.0)
        showFraction (progress);
}

void TerminalProgress::showFraction (double progress)
{
    // A progress of 0.456 gives 45; anything above 1.0 is clamped to 100.
    const auto percent = juce::jlimit (0, 100, (int) (progress * 100.0));

    if (outputIsTerminal)
    {
        if (percent == lastPercent && barDrawn)
            return;

        // With barWidth 40, 45 % fills 18 '#' and leaves 22 '-'.
        const auto filled = percent * barWidth / 100;
        const auto bar = juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", barWidth - filled);
        std::fprintf (output, "\r[%s] %3d %%", bar.toRawUTF8(), percent);
        std::fflush (output);
        barDrawn = true;
        lastPercent = percent;
        return;
    }

    // Every step of 10 % that the fraction has passed since the last line.
    for (auto step = lastPercent / 10 + 1; step <= percent / 10; ++step)
        printLine (output, juce::String (step * 10) + " %");

    // Starting from lastPercent -1, -1 / 10 truncates to 0, so the first step is 10. Going from 0
    // to 35 prints 10 %, 20 % and 30 %. jmax keeps a fraction that drops back from printing those
    // steps again.
    lastPercent = juce::jmax (lastPercent, percent);
}

void TerminalProgress::showFinished (bool success, const juce::String& message)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (ended)
        return;

    endBarLine();
    // A failure's text goes to the error stream, so it is kept apart from the progress lines on
    // the output.
    printLine (success ? output : errors, message);
}

void TerminalProgress::showNotice (const juce::String& line)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (ended)
        return;

    endBarLine();
    // A bar that was drawn starts again on a line of its own with the next report.
    printLine (errors, line);
}

void TerminalProgress::endOutput()
{
    const std::lock_guard<std::mutex> guard (lock);

    endBarLine();
    ended = true;
}

void TerminalProgress::endBarLine()
{
    if (! barDrawn)
        return;

    std::fputs ("\n", output);
    std::fflush (output);
    barDrawn = false;
}

void TerminalProgress::printLine (std::FILE* stream, const juce::String& text)
{
    std::fputs (text.toRawUTF8(), stream);
    std::fputs ("\n", stream);
    std::fflush (stream);
}
