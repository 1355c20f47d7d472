// The outside project's own header of the same name as one of the library's: the
// library's headers must never pick this one up.
#pragma once
inline const char* OutsideLoggerName() { return "outside"; }
