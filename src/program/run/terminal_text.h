// Text from outside (file names, record names from an archive) on its way
// into a message.
#ifndef CRESTPACK_TERMINAL_TEXT_H
#define CRESTPACK_TERMINAL_TEXT_H

// `text` as a message on standard error shows it. When standard error is a
// terminal, control characters (C0, DEL, C1), the characters that reorder
// text (Bidi_Control: U+061C, U+200E, U+200F, U+202A-202E, U+2066-2069) and
// each byte of anything but well-formed UTF-8 (overlong forms, surrogates
// and code points past U+10FFFF included) become '?', as ls shows them, so
// that a name cannot set the window title, clear the screen, move the
// cursor or disguise itself; a name too long for the buffer is cut and
// ends in "...". Anything else gets `text` byte for byte. The result is
// `text` itself or lives in a buffer of this function's that the next call
// reuses: one name to a message.
const char *shown_text(const char *text);

#endif
