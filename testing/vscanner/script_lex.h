// Line lexer and TWAIN name tables shared by the virtual scanner and the test manager.
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

namespace vtest {

// One whitespace-separated word of a script line; quotes keep spaces inside.
struct Word {
    std::string raw;    // as written, quotes and escapes included
    std::string key;    // part before the first '=' outside quotes (empty when none)
    std::string value;  // raw text after that '=' (or the whole word when no key)
    int line = 0;       // 1-based line of the script
};

// Splits text into lines of words; '#' outside quotes starts a comment.
std::vector<std::vector<Word>> LexScript(const std::string& text);

// Splits a raw value at commas outside quotes.
std::vector<std::string> SplitList(const std::string& raw);

// Removes quotes and resolves \" \\ \n \t \xNN escapes; unquoted text is returned as is.
std::string Unquote(const std::string& raw);

// Parses a decimal, negative or 0x-hex integer.
bool ParseInt(const std::string& s, int64_t* out);

// Name tables: each accepts the full name (case-insensitive), the name without its
// prefix where that is unambiguous, or a number.
enum NameKind { kCap, kItemType, kReturnCode, kCondCode, kGroup, kDat, kMsg, kExtInfo, kConType };
bool LookupName(NameKind kind, const std::string& text, int64_t* out);
const char* NameOf(NameKind kind, int64_t value);  // null when unknown

// Item size in bytes of a TWAIN item type (0 for unknown types).
unsigned ItemSize(unsigned itemType);

// Parses one item of the given type into its packed bytes (item-size long).
// Integers: numbers; FIX32: decimal ("72.5"); FRAME: "l:t:r:b"; strings: quoted or bare.
bool ParseItem(unsigned itemType, const std::string& raw, std::vector<uint8_t>* out);

}  // namespace vtest
