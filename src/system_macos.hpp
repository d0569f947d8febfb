// The Apple extras of the POSIX output layer. Like the Linux ones, each is
// found at configure time (cmake/system.cmake) and only improves on the
// POSIX core: where one is missing, its stub reports that, and the core
// does without it.
#pragma once

// Gives `to` the ACL and extended attributes of `from` (Finder tags, the
// quarantine mark...) and the flags chflags sets that a new file can have
// (hidden, nodump): true, or false where any of them cannot be given.
bool apple_copy_attributes(int from, int to);
// True where the flags of the directory (append-only, immutable) keep its
// names from being removed, or where they cannot be read.
bool apple_directory_append_only(int directory);
