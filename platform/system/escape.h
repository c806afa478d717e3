// Text as it may go to a terminal.
#pragma once

#include <string>

// `text` (a file name, or a line holding one) as it may go to a terminal:
// control characters (C0, DEL and C1) and bytes that are not UTF-8 are
// written as escapes, as ls does ("\n", "\t", "\033"), so that a name can
// neither move the cursor, clear the screen or set the title, nor break a
// line. Anything else, backslashes too, is kept as it is.
std::string TerminalSafe(const std::string& text);
