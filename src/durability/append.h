// The change in place: bytes appended to the end of a file that is open for
// writing and locked for the change (files.h, ChangeTarget), next to the
// replacement of a whole file (replace.h), the other way a file changes.
//
// An append is one write followed by a flush; what it promises is less than
// a replacement's. A kill or a power cut halfway through the write leaves
// the old bytes followed by the first part of the new ones: the format
// written must be one in which such a torn tail can never be taken for data
// (a tagged segment's head that reaches past the end of the file, or a
// partial head, is no segment; segment.h), and the next change removes it.
// A write or flush that fails is cut back to the old length before the call
// returns, so only a kill leaves a torn tail.
#pragma once

#include <cstdint>

#include "files/files.h"

namespace veska::platform {

// Appends `count` bytes to the file `target` holds (open for writing,
// `oldSize` bytes long) in one write, flushes it and closes it. On failure
// the file is cut back to `oldSize` where it is still this call's own tail,
// and `why` says what failed (ENOSPC for a full disk).
bool AppendInPlace(ChangeTarget &target, std::int64_t oldSize, const void *bytes, std::int64_t count,
                   Refusal &why);

// Cuts the open file to `length` and flushes it: bytes at its end that hold
// no data (what an interrupted append left) go before the next append. A
// kill after it leaves the file without them, which no reader can tell from
// the old file.
bool CutInPlace(ChangeTarget &target, std::int64_t length, Refusal &why);

}  // namespace veska::platform
