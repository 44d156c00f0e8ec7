#include "durability/append.h"

#include <cerrno>

namespace veska::platform {

bool AppendInPlace(ChangeTarget &target, std::int64_t oldSize, const void *bytes, std::int64_t count,
                   Refusal &why) {
    const std::int64_t written = Append(target.file(), bytes, count);
    if (written != count || !Flush(target.file())) {
        why = written >= 0 && written < count && LastError() == 0 ? OwnRefusal(ENOSPC) : SystemRefusal();
        // Whatever part of the bytes reached the file goes again.
        if (SetLength(target.file(), oldSize)) Flush(target.file());
        return false;
    }
    if (!target.CloseFile()) {
        why = SystemRefusal();
        // What the close reports lost may or may not be in the file: the old
        // length back. The close let go of the change lock: take it again,
        // and cut only what is still this call's own tail (another change may
        // have appended behind it meanwhile and returned 1).
        if (target.Open(target.path(), true) == ChangeTarget::Result::Opened &&
            target.status().size == oldSize + count) {
            if (SetLength(target.file(), oldSize)) Flush(target.file());
        }
        return false;
    }
    return true;
}

bool CutInPlace(ChangeTarget &target, std::int64_t length, Refusal &why) {
    if (SetLength(target.file(), length) && Flush(target.file())) return true;
    why = SystemRefusal();
    return false;
}

}  // namespace veska::platform
