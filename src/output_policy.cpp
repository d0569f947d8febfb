// The output policy: how OUTPUT is written, whatever the platform. It
// includes no system header: each platform gives the primitives of
// output_platform.hpp, and this file decides between them.
//
// The output file never holds a mix of old and new bytes, and a file the
// user had is never lost. The whole new contents are first written to a
// temporary file; then OUTPUT is committed, by one decision:
//
//   OUTPUT                  commit                  a failure or a signal     a power cut
//                                                   before or during it
//   standard output, a      written as it stands    what was written          -
//   FIFO, a device
//   a new name              the temporary file      no name; the temporary    the name absent,
//                           beside it linked in,    file, or a name made      or the file empty,
//                           replacing nothing;      for a copy, removed;      cut short or whole
//                           where it cannot be,     emptied where names
//                           the name is made and    cannot be removed
//                           copied into
//   an existing file with   the temporary file      the old file              the old file or
//   one link, whose owner,  beside it given them,                             the new one
//   mode and attributes a   synced and renamed
//   new file can be given,  over it
//   in a directory that
//   lets names be removed
//   any other regular file  copied into under an    the old file; a write     the old file, the
//   (hard links, a name     exclusive lock, the     error during the copy     new one, or a mix
//   that changed since the  room reserved first,    empties it; signals
//   open, a file mounted    signals held, a longer  wait until it is done,
//   at another path too, a  file cut first, then    but SIGKILL leaves it
//   refused rename); a      synced; not at all      cut short, a mix
//   name that appeared      without the lock, once
//   meanwhile               the file has no name
//                           left, or where it
//                           cannot be cut
//
// The temporary file is unnamed where the system makes such files (so that
// even SIGKILL leaves nothing), else hidden as ".NAME.PID-N" beside OUTPUT;
// where neither can be made there, it is in $TMPDIR (or /tmp) and copied in.
// A new file is made with mode 0666 less the umask (or the directory's
// default ACL), as `>` makes it. An existing OUTPUT is opened as `>` opens
// it, so that what the shell refuses (a read-only file, a file another user
// planted in a sticky directory) is refused here too. SIGKILL, which cannot
// be handled, leaves a hidden temporary file where there was no unnamed one,
// or a copy-in cut short; an unnamed replacement takes its hidden name only
// once synced, and SIGKILL between that and the rename leaves it, whole.
// A system that cannot tell an append-only directory (POSIX alone, on
// Linux) learns of it from a refused rename or removal: there the hidden
// temporary file stays, emptied, or as a second name of a new file. How
// Windows differs is at the top of system_windows.cpp.
#include "output_platform.hpp"

output_primitives output_system;

namespace {

output_primitives& sys = output_system;

// A file that is synced before its commit has its write-back started as
// each MiB is written, so that the disk works while the rest is converted
// and the sync has little left to wait for.
constexpr std::uint64_t write_back_bytes = std::uint64_t{1} << 20;

// From this size on, the temporary file is given its room at once rather
// than a block at a time as it grows.
constexpr std::uint64_t preallocate_bytes = std::uint64_t{256} << 10;

bool take_into_file(void* context, const std::uint8_t* data, std::size_t n) {
  output_file& out = *static_cast<output_file*>(context);
  if (sys.write(out, data, n) != outcome::done) {
    return false;
  }
  out.written += n;
  if (out.route == output_route::replace && out.written - out.written_back >= write_back_bytes) {
    sys.write_back(out, out.written_back, out.written - out.written_back);
    out.written_back = out.written;
  }
  return true;
}

// ---- Opening

// A new name: the temporary file is made beside it, to be linked in at the
// commit; where names cannot be removed there and it cannot be unnamed,
// elsewhere, and the name is created at the commit.
output_status plan_new(output_file& out, const target_facts& found) {
  const temporary_place beside =
      found.names_removable ? temporary_place::beside : temporary_place::beside_unnamed;
  if (sys.make_temporary(out, beside) == outcome::done) {
    out.route = output_route::link_new;
    return output_status::ok;
  }
  out.route = output_route::make_new;
  const bool elsewhere = !found.names_removable &&
                         sys.make_temporary(out, temporary_place::elsewhere) == outcome::done;
  return elsewhere ? output_status::ok : output_status::cannot_open;
}

// An existing regular file. Renaming over it is the plan where a file can
// be made beside it and nothing yet says the rename would lose something;
// the commit checks again.
output_status plan_existing(output_file& out, const target_facts& found) {
  const temporary_place beside =
      found.names_removable ? temporary_place::beside : temporary_place::beside_unnamed;
  if (sys.make_temporary(out, beside) == outcome::done) {
    const bool alone = found.one_link && found.names_removable;
    out.route = alone ? output_route::replace : output_route::copy_in;
    return output_status::ok;
  }
  out.route = output_route::copy_in;
  return sys.make_temporary(out, temporary_place::elsewhere) == outcome::done
             ? output_status::ok
             : output_status::cannot_open;
}

output_status plan(output_file& out, const target_facts& found) {
  switch (found.kind) {
    case target_kind::refused:
      return output_status::cannot_open;
    case target_kind::is_input:
      return output_status::is_input;
    case target_kind::terminal:
      return output_status::terminal;
    case target_kind::stream:
      out.route = output_route::stream;
      return output_status::ok;
    case target_kind::absent:
      return plan_new(out, found);
    case target_kind::regular:
      return plan_existing(out, found);
  }
  return output_status::cannot_open;
}

// ---- Committing

bool did(outcome o) {
  return o == outcome::done;
}

// Until the first byte is copied the target is as it was. A name this run
// made (`created`) goes again if the copy fails; any other target, or one
// that cannot go (an append-only directory), is emptied rather than left a
// mix. Without the lock another run's copy could interleave with this one,
// and a file that has lost its last name since the open would take the BMP
// where nobody finds it: neither is copied into. A new name is not synced,
// as cp does not sync one.
output_status copy_in(output_file& out, bool created) {
  sys.unname_temporary(out);
  std::uint64_t size = 0;
  const bool room = did(sys.lock(out)) && (created || did(sys.still_named(out))) &&
                    did(sys.size(out, output_handle::file, size)) && did(sys.reserve(out, size));
  sys.hold_events(out, true);
  // A longer file is cut first: where it cannot be cut, nothing is written,
  // as `>` would write nothing.
  const bool cut = room && did(sys.cut(out, size));
  const bool copied =
      cut && did(sys.copy(out, size, !created)) &&
      (created ? did(sys.settle_made(out, true)) : did(sys.sync(out, output_handle::target)));
  if (!copied && !(created && did(sys.settle_made(out, false))) && cut) {
    sys.cut(out, 0);
  }
  sys.hold_events(out, false);
  const bool closed = did(sys.close(out, output_handle::target));
  if (copied && !closed && created) {
    sys.settle_made(out, false);
  }
  if (copied && closed) {
    return output_status::ok;
  }
  return room && !cut ? output_status::cannot_open : output_status::cannot_write;
}

// A name that appeared since the open, opened as `>` opens it.
output_status copy_into_what_appeared(output_file& out) {
  switch (sys.reopen(out)) {
    case outcome::done:
      return copy_in(out, false);
    case outcome::unavailable:
      return output_status::cannot_write;
    default:
      return output_status::cannot_open;  // a link into a missing directory, say
  }
}

// Created here, replacing nothing, then copied into: where the file system
// refuses links, or the temporary file is elsewhere.
output_status make_new(output_file& out) {
  switch (sys.create(out)) {
    case outcome::done:
      return copy_in(out, true);
    case outcome::exists:
      return copy_into_what_appeared(out);
    default:
      return output_status::cannot_write;
  }
}

// What OUTPUT's name holds after a refused step: copied into, or made anew.
output_status copy_into_what_is_there(output_file& out) {
  const outcome opened = sys.reopen(out);
  if (opened == outcome::absent) {
    return make_new(out);
  }
  return did(opened) ? copy_in(out, false) : output_status::cannot_write;
}

output_status link_new(output_file& out) {
  switch (sys.link_in(out)) {
    case outcome::done:
      if (did(sys.close(out, output_handle::file))) {
        return output_status::ok;
      }
      sys.settle_made(out, false);  // a file whose last writes failed
      return output_status::cannot_write;
    case outcome::exists:
      return copy_into_what_is_there(out);
    default:
      return make_new(out);  // a file system without links, say
  }
}

output_status replace(output_file& out) {
  if (!did(sys.give_attributes(out))) {
    return copy_in(out, false);
  }
  if (!did(sys.sync(out, output_handle::file))) {
    return output_status::cannot_write;
  }
  // A link made or a name changed since the open would be lost by the
  // rename; so would the other view of a file mounted at two paths.
  if (!did(sys.still_alone(out))) {
    return copy_in(out, false);
  }
  switch (sys.rename_over(out)) {
    case outcome::done:
      return output_status::ok;
    case outcome::unavailable:
      return copy_in(out, false);
    case outcome::absent:
      return make_new(out);
    default:
      return output_status::cannot_write;
  }
}

output_status commit(output_file& out) {
  switch (out.route) {
    case output_route::stream:
      return did(sys.close(out, output_handle::file)) ? output_status::ok
                                                      : output_status::cannot_write;
    case output_route::link_new:
      return link_new(out);
    case output_route::make_new:
      return make_new(out);
    case output_route::replace:
      return replace(out);
    case output_route::copy_in:
      return copy_in(out, false);
    case output_route::none:
      break;
  }
  return output_status::cannot_write;
}

void release(output_file& out, bool committed) {
  if (out.place != nullptr) {
    sys.release(out, committed);
  }
  out.place = nullptr;
  out.route = output_route::none;
  out.written = 0;
  out.written_back = 0;
}

}  // namespace

output_status output_open(output_file& out, const char* path, bool to_standard_output,
                          const file_identity& input) {
  output_discard(out);
  out.kept[0] = '\0';
  out.path = path;
  out.standard_output = to_standard_output;
  sink_attach(out.sink, take_into_file, &out);
  const target_facts found =
      to_standard_output ? sys.open_standard_output(out, input) : sys.open_target(out, path, input);
  const output_status status = plan(out, found);
  if (status != output_status::ok) {
    output_discard(out);
  }
  return status;
}

void output_expect_size(output_file& out, std::uint64_t bytes) {
  const bool temporary = out.route != output_route::none && out.route != output_route::stream;
  if (temporary && bytes >= preallocate_bytes) {
    sys.preallocate(out, bytes);
  }
}

output_status output_commit(output_file& out) {
  const bool written = out.route != output_route::none && sink_flush(out.sink);
  const output_status status = written ? commit(out) : output_status::cannot_write;
  release(out, status == output_status::ok);
  return status;
}

void output_discard(output_file& out) {
  release(out, false);
}
