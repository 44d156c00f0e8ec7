// A whole new version of a file, written beside it and put in its place in
// one step, so that the file is at every moment the old one or the new one,
// whatever ends the process, and what Commit reports done is on the device:
//
//   follow the path's links to the file itself -> create a new file in its
//   folder, exclusively, with the old file's permissions -> write it whole
//   -> give it the old file's owner and mode -> flush it -> close
//   -> rename it over the old one (ReplaceFileA on Windows) -> flush the
//   folder -> done.
//
// A kill before the rename leaves the old file and a temporary file nothing
// depends on; after it, the new one. Other hard links of the old file keep
// the old bytes, as with any whole-file replacement.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace veska::platform {

// The name of the `attempt`th temporary file tried beside `target`: in the
// same folder, "~vsk", at least four hex digits, ".tmp". The numbers start
// from a hash of the file's name, so that updates of different files in one
// folder seldom try the same names first.
std::string TemporaryNameBeside(const std::string &target, std::uint64_t attempt);

class Replacement {
public:
    Replacement() = default;
    ~Replacement();  // an uncommitted new file is closed and removed
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;

    // Follows the links of `path` and creates the new file beside the file
    // they lead to. A file that exists there must be open to this process
    // for writing (as an update in place would need), and must exist at
    // all when `mustExist`. Names in the way (left by interrupted updates,
    // or anything else) are passed over; false when the folder takes no new
    // file. May throw std::bad_alloc.
    bool Begin(const char *path, bool mustExist);
    // Appends to the new file; false unless every byte went out.
    bool Write(const void *bytes, std::int64_t count);
    // Finishes the new file and puts it in the old one's place.
    bool Commit();

private:
    std::string target_;
    std::string folder_;
    std::string name_;
    File file_ = kBadFile;
    bool hadOld_ = false;
    FileStatus old_;
    bool committed_ = false;
};

}  // namespace veska::platform
