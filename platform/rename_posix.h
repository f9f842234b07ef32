// The one rename of this layer on Linux, for every file it puts in place: a
// finished archive or output (files.h), an extracted file (destination.h).
// For the *_posix.cpp files only.
#pragma once

namespace platform {

// Renames From in folder FromFolder to To in folder ToFolder (descriptors,
// or AT_FDCWD for names relative to the working folder). Replace: over
// whatever has that name (the name itself goes, a link too, never its
// target); else a name that is taken stays and the result is EEXIST.
// Returns 0, or the system's error code.
int RenameAt(int FromFolder, const char* From, int ToFolder, const char* To, bool Replace);

}  // namespace platform
