// The link texts of the module's records, parsed without side effects.
//
//   register links  "B<board> L<lane> <register path>"   (scalar records, longin)
//   signal links    "B<board> L<lane> S<signal>"         (waveform records)
//
// White space between the fields (and between a letter and its number) may
// be there or not: "B0L3 path" and "B 0 L 3 path" are "B0 L3 path".
// Numbers are decimal digits that fit 32 bits; nothing but white space may
// follow a signal number. A register path follows the lane number after
// white space ("L3xxx" is refused), ends at the first white space and has at most 511 characters; words after it are
// ignored. The board is not checked here (the registry finds boards 0 to 3). A path ending in "[n]" gives the
// binding's signal number n (a negative n wraps to a number above 7, a
// suffix without a number gives 0). Lanes and signals of a signal link lie
// in 0 to 7.
#ifndef QUARN_LINK_H
#define QUARN_LINK_H

#include <cstddef>
#include <string>

enum class QuarnLinkKind { Register, Signal };

// Highest lane of a card and highest data signal of a board.
const unsigned int kQuarnMaxLane = 7;
const unsigned int kQuarnMaxSignal = 7;
// Longest register path a link may name.
const size_t kQuarnMaxPathLength = 511;

struct QuarnLink {
    unsigned int board = 0;
    unsigned int lane = 0;
    std::string path;         // register links only
    unsigned int signal = 0;  // the S number, or the [n] suffix of the path
};

enum class QuarnLinkStatus {
    Ok,
    Malformed,   // the text does not have the link's shape
    OutOfRange,  // well formed, but the lane or signal is above 7
};

// Parses text as a link of the given kind into link; on failure, reason
// says what was wrong (for example "lane number 12 is outside 0 to 7").
QuarnLinkStatus parseQuarnLink(const char* text, QuarnLinkKind kind, QuarnLink& link,
                               std::string& reason);

#endif
