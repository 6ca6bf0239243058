// SPDX-License-Identifier: Apache-2.0
/*
 * String and path functions of libkovautils.
 *
 * Every function here is pure: it looks at its arguments only, keeps no
 * state, never touches the file system and never changes its input.
 * Nothing is printed or logged. Running out of memory surfaces as the
 * standard library's exception; nothing else is thrown.
 */
#ifndef KOVAUTILS_STRUTIL_H
#define KOVAUTILS_STRUTIL_H

#include <string>
#include <vector>

#include "export.h"

namespace KOVAUtils {

// GetPathDirName: the directory part of a path, by the POSIX dirname()
// rules. The path is taken up to its first NUL byte.
//   GetPathDirName("/usr/lib/") == "/usr"   GetPathDirName("usr") == "."
//   GetPathDirName("/") == "/"              GetPathDirName("") == "."
// Returns "" only when no private copy of the path can be made.
KOVAUTILS_API std::string GetPathDirName(const std::string& path);

// GetPathBaseName: the last component of a path, by the POSIX basename()
// rules (a trailing slash is ignored, never an empty result).
//   GetPathBaseName("/usr/lib/") == "lib"   GetPathBaseName("///") == "/"
//   GetPathBaseName("") == "."
// Returns "" only when no private copy of the path can be made.
KOVAUTILS_API std::string GetPathBaseName(const std::string& path);

// GetPathExt: the text after the last dot of the whole path (any
// component), without the dot; "" when there is no dot or it ends the path.
//   GetPathExt("archive.tar.gz") == "gz"    GetPathExt("/etc/init.d/rc") == "d/rc"
//   GetPathExt("file.") == ""               GetPathExt(".profile") == "profile"
KOVAUTILS_API std::string GetPathExt(const std::string& path);

// TrimString: the text without leading and trailing blanks. Blanks are
// exactly space, tab, CR and LF; vertical tab, form feed, NUL and bytes
// of 0x80 and above are kept. A text of blanks only gives "".
//   TrimString("\t key = value\r\n") == "key = value"
KOVAUTILS_API std::string TrimString(const std::string& text);

// StringExplode: splits `text` at every occurrence of the whole string
// `delimiter` (matched left to right, never overlapping) and stores the
// non-empty pieces, untrimmed and in order, in `out`, which is cleared
// first. An empty delimiter gives the whole non-empty text as one piece.
//   StringExplode(v, ",a,,b,", ",")  -> true, v == {"a", "b"}
//   StringExplode(v, "a::b:c", "::") -> true, v == {"a", "b:c"}
// Returns false, leaving `out` untouched, only for a null delimiter.
KOVAUTILS_API bool StringExplode(std::vector<std::string>& out, const std::string& text,
                                 const char* delimiter);

// EscapeControlBytes: the text with every control byte written as \xHH
// (lower-case hex): C0 (0x00-0x1F), DEL, and a C1 control (0x80-0x9F)
// whether as a byte that continues no UTF-8 sequence or as its UTF-8 form
// (0xC2 0x80-0x9F, both bytes). Everything else, valid UTF-8 included, is
// kept. For quoting a name in a message: it can then neither break the
// line nor reach a terminal as a command. Never fails.
//   EscapeControlBytes("a\nb\x1b[2J") == "a\\x0ab\\x1b[2J"
KOVAUTILS_API std::string EscapeControlBytes(const std::string& text);

}  // namespace KOVAUtils

#endif
