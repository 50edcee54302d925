// Text from outside (file names, record names from an archive) on its way
// into a message.
#ifndef CRESTPACK_TERMINAL_TEXT_H
#define CRESTPACK_TERMINAL_TEXT_H

// `text` as a message on standard error shows it. When standard error is a
// terminal, control characters (C0, DEL, C1) and bytes that are not UTF-8
// become '?', as ls shows them, so that a name cannot set the window title,
// clear the screen or move the cursor; anything else gets `text` byte for
// byte. The result is `text` itself or lives in a buffer of this function's
// that the next call reuses: one name to a message.
const char *shown_text(const char *text);

#endif
