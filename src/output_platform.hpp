// What each platform gives the output policy (output_policy.cpp): a small
// set of primitives on one output, each with the same return convention,
// reached through one table of function pointers (output_system), which
// holds the platform's own; a test may replace any entry to make a call
// fail, end the process or change a name at that moment, and puts it back
// after.
//
// The platform's own state (descriptors or HANDLEs, names, the records its
// signal handling keeps) is its `output_place`, which `out.place` points to
// from the open to the release.
#pragma once

#include <cstddef>
#include <cstdint>

#include "system.hpp"

enum class outcome {
  done,
  failed,       // tried, and it failed: what it would change may have changed
  unavailable,  // not here (the system, the file system or this file has no
                // such thing): nothing changed, the policy takes the next route
  exists,       // the name is taken
  absent,       // there is no such name
};

// What the open found at OUTPUT.
enum class target_kind {
  refused,   // cannot be written as `>` would write it; nothing changed
  is_input,  // the regular file INPUT was read from
  terminal,  // standard output, a terminal
  stream,    // written as it stands: a FIFO, a device, standard output
  absent,    // no file of that name: a new name
  regular,   // an existing regular file, opened as `>` opens it
};

struct target_facts {
  target_kind kind = target_kind::refused;
  bool one_link = false;         // a regular file with no other name
  bool names_removable = false;  // its directory lets a name be removed again
};

// A file of the output: the temporary file (or the stream written), or the
// existing OUTPUT that a copy-in writes into.
enum class output_handle { file, target };

// Where a temporary file is made.
enum class temporary_place {
  beside_unnamed,  // beside OUTPUT with no name only: its names cannot be removed
  beside,          // beside OUTPUT, unnamed where the system can, else hidden
  elsewhere,       // in the system's directory for them, only ever copied from
};

// The primitives, one definition of each in the platform's file.
namespace platform {

// OUTPUT opened as `>` opens it, without cutting it, or standard output;
// `out.place` is made here. Refused where it is the file `input`.
target_facts open_target(output_file& out, const char* path, const file_identity& input);
target_facts open_standard_output(output_file& out, const file_identity& input);
// The temporary file, as `file`.
outcome make_temporary(output_file& out, temporary_place where);
// Room for `bytes` in `file` without changing its size, where it pays.
void preallocate(output_file& out, std::uint64_t bytes);
outcome write(output_file& out, const std::uint8_t* data, std::size_t n);
// Starts the write-back of `n` bytes of `file` from `at`, not waiting.
void write_back(output_file& out, std::uint64_t at, std::uint64_t n);
outcome sync(output_file& out, output_handle which);
outcome size(output_file& out, output_handle which, std::uint64_t& bytes);
// Closes one file, reporting what its last writes came to. Standard
// output stays open.
outcome close(output_file& out, output_handle which);

// The temporary file under OUTPUT's name, replacing nothing: `exists`
// where a file took the name meanwhile. The name is then this run's.
outcome link_in(output_file& out);
// OUTPUT's name made, replacing nothing, and opened as `target`; until
// settle_made, a signal or the end of the process removes it.
outcome create(output_file& out);
// What OUTPUT's name holds now, opened as `>` opens it, as `target`:
// `absent`; `unavailable` where it is no regular file.
outcome reopen(output_file& out);
// A name this run made for OUTPUT: kept, or removed while it still
// holds this run's file.
outcome settle_made(output_file& out, bool keep);

// Gives `file` the owner, mode and attributes of `target`: `unavailable`
// where any of them cannot be given (the set-user-ID and set-group-ID
// bits never are).
outcome give_attributes(output_file& out);
// OUTPUT's name still holds `target`, as its only name.
outcome still_alone(output_file& out);
// `target` still has a name (or was opened without one).
outcome still_named(output_file& out);
// Puts `file`, synced, in place of `target` under OUTPUT's name.
// `unavailable`: nothing changed and `target` is open, to be copied
// into; `absent`: OUTPUT's name holds nothing now; `failed`: the message
// lines of `out.kept` say where the files are.
outcome rename_over(output_file& out);

// An exclusive lock on `target`, waited for.
outcome lock(output_file& out);
// Room for `bytes` in `target`, taken before its first byte changes.
outcome reserve(output_file& out, std::uint64_t bytes);
// `target` cut to `bytes`.
outcome cut(output_file& out, std::uint64_t bytes);
// The first `bytes` of `file` over those of `target`; with `write_back`,
// each piece's write-back starts as it is copied.
outcome copy(output_file& out, std::uint64_t bytes, bool write_back);
// A hidden name of the temporary file removed: it is read through its
// handle from now on.
void unname_temporary(output_file& out);

// Holds the events that end the process (signals, console events) until
// the next call with false; held ones then take effect.
void hold_events(output_file& out, bool hold);
// Closes what is open and removes the temporary file's names; after a
// commit, `committed` says whether OUTPUT holds the BMP. `out.place` goes.
void release(output_file& out, bool committed);

}  // namespace platform

// The table the policy calls them through, which a test may change.
struct output_primitives {
  decltype(&platform::open_target) open_target = platform::open_target;
  decltype(&platform::open_standard_output) open_standard_output = platform::open_standard_output;
  decltype(&platform::make_temporary) make_temporary = platform::make_temporary;
  decltype(&platform::preallocate) preallocate = platform::preallocate;
  decltype(&platform::write) write = platform::write;
  decltype(&platform::write_back) write_back = platform::write_back;
  decltype(&platform::sync) sync = platform::sync;
  decltype(&platform::size) size = platform::size;
  decltype(&platform::close) close = platform::close;
  decltype(&platform::link_in) link_in = platform::link_in;
  decltype(&platform::create) create = platform::create;
  decltype(&platform::reopen) reopen = platform::reopen;
  decltype(&platform::settle_made) settle_made = platform::settle_made;
  decltype(&platform::give_attributes) give_attributes = platform::give_attributes;
  decltype(&platform::still_alone) still_alone = platform::still_alone;
  decltype(&platform::still_named) still_named = platform::still_named;
  decltype(&platform::rename_over) rename_over = platform::rename_over;
  decltype(&platform::lock) lock = platform::lock;
  decltype(&platform::reserve) reserve = platform::reserve;
  decltype(&platform::cut) cut = platform::cut;
  decltype(&platform::copy) copy = platform::copy;
  decltype(&platform::unname_temporary) unname_temporary = platform::unname_temporary;
  decltype(&platform::hold_events) hold_events = platform::hold_events;
  decltype(&platform::release) release = platform::release;
};

extern output_primitives output_system;
