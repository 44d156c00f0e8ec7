// The steps of a replacement (replace.h) that are the system's own calls:
// replace_posix.cpp and replace_windows.cpp each give all of them, and
// replace.cpp puts them in their order, with the fault switch in front.
// Each returns false or kBadFile on failure with LastError() saying why.
#pragma once

#include <functional>

#include "files/files.h"

namespace veska::platform::steps {

// A new file under `name`, made exclusively and held (POSIX: locked;
// Windows: open without write sharing) while it is written. `like`: the
// file it is to replace, or null. *taken when the name is in the way (it
// exists as anything, or what was made was taken by a cleaner before it
// was held); on any other failure nothing made is left under the name.
File CreateNew(const Path &name, const FileStatus *like, bool &taken);
// The new file opened and held again by its name, once it is still the
// file made (see Replacement::RetakeNewFile).
File ReopenNew(const Path &name);
// A second handle of the same open file.
bool Duplicate(File file, File &copy);
// POSIX: the old file's owner and group, then its owner's bits alone; false
// (EPERM) where that would take access from anyone who had it: the owner
// cannot be kept and the old owner would not keep every access it had
// through the group, or the group cannot be kept and its bits grant more
// than everyone's. Windows: nothing (the attributes were given at creation).
bool SetOwnerAndMode(File file, const FileStatus &like);
// The old file's extended attributes and ACL, then `mode`'s permission bits
// (POSIX); its security descriptor and creation time (Windows, from the
// file `old` holds open, which a new output has not: then only `mode`).
bool CopyAttributes(const ChangeTarget *old, File to, const Path &toName, const FileStatus *mode);
bool SetTimes(File file, const FileStatus &from);
// What must be let go before the new file can take the name (Windows
// replaces no open file, even this process's own: the old file is closed).
void BeforeRename(ChangeTarget *old);
// The new file under the old name in one step; without `replace` only
// where the name is free (*exists when it was not).
bool MoveIntoPlace(const Path &from, const Path &to, bool replace, bool links, bool &exists);
bool RemoveFile(const Path &path);
// Calls `each` with the leaf of every entry of the folder ("" the current
// one) that may be a file (Windows: no folders).
void ForEachEntry(const Path &folder, const std::function<void(const Path &leaf)> &each);
// Removes the regular file under the name when no live process holds it
// (a writer of a new file holds it until it has its name).
void RemoveUnheld(const Path &path);
// The folder's entries on the device (Windows: nothing to do, the rename
// was written through).
bool FlushFolder(const Path &folder);

}  // namespace veska::platform::steps
