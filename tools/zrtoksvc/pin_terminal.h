// The terminal's echo and line editing, held off from the first PIN prompt of a run to its end,
// so that nothing typed for a PIN is shown: not while a prompt is written, not while the token
// checks a refused PIN, not between two prompts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zrsvc {

class PinTerminal {
public:
    // Echo and line editing off, once a run; nothing when standard input is no terminal.
    // While held, a signal that stops the process gives the terminal back while stopped; one
    // that would end it (its action still the default) gives the terminal back first, then a
    // crash dies of its signal as by default and any other ends the run with status 1.
    static void Hold();
    // The terminal's modes as the run found them; async-signal-safe.
    static void Release();
    static bool Held();
    // True for the characters that remove the last one typed on the terminal: its erase
    // character, DEL and BS. Always false when not held (bytes from a pipe are kept).
    static bool IsErase(int c);
    // Removes the last character of the typed bytes, wiping it; the new length. On a UTF-8
    // terminal (IUTF8 set, or a UTF-8 locale) that is all bytes of its UTF-8 form, else one byte.
    static size_t EraseLast(uint8_t* typed, size_t length);
    // Drops what was typed and not read yet, in the terminal and in stdio's buffer, so that keys
    // that came in with one answer (the rest of a paste) do not answer the next question; a key
    // typed later is kept. Nothing when not held.
    static void DropTypedAhead();
};

// Releases the terminal when the run ends, whichever way it ends.
class PinTerminalRun {
public:
    PinTerminalRun() = default;
    ~PinTerminalRun() { PinTerminal::Release(); }
    PinTerminalRun(const PinTerminalRun&) = delete;
    PinTerminalRun& operator=(const PinTerminalRun&) = delete;
};

// A question answered by one key (Y/N), read without echo or line editing: the modes held for it,
// with Ctrl-Z and the ending signals handled as at a PIN prompt, and given back afterwards unless
// a PIN prompt had held them before.
class SingleKeyQuestion {
public:
    SingleKeyQuestion() : held_(PinTerminal::Held()) { PinTerminal::Hold(); }
    ~SingleKeyQuestion() {
        if (!held_)
            PinTerminal::Release();
    }
    SingleKeyQuestion(const SingleKeyQuestion&) = delete;
    SingleKeyQuestion& operator=(const SingleKeyQuestion&) = delete;

private:
    bool held_;
};

// A line that is no secret (a label), typed with the terminal's own echo and editing; the PIN
// modes are held again afterwards when they were held before.
class VisibleLine {
public:
    VisibleLine() : held_(PinTerminal::Held()) { PinTerminal::Release(); }
    ~VisibleLine() {
        if (held_)
            PinTerminal::Hold();
    }
    VisibleLine(const VisibleLine&) = delete;
    VisibleLine& operator=(const VisibleLine&) = delete;

private:
    bool held_;
};

}  // namespace zrsvc
